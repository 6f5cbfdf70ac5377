// The voice-prompt language of a headset base as a Windows locale code (LCID),
// with its keyed coding.
//
// Towards JSON the code is written as a number (nothing when no code is held:
// as a keyed entry that renders as an empty object). From JSON it accepts the
// number, or the English display name of an available locale ("German
// (Germany)"), which the locale database turns into that locale's Windows code.
#pragma once

#include <cstdint>
#include <optional>

#include "Gearbase/Coding.h"

namespace gearbase {

class Language {
public:
    Language() = default;
    explicit Language(std::optional<int64_t> wrappedValue) : wrappedValue_(wrappedValue) {}

    const std::optional<int64_t>& wrappedValue() const { return wrappedValue_; }
    void setWrappedValue(std::optional<int64_t> value) { wrappedValue_ = value; }

    bool operator==(const Language&) const = default;

    // An integer is the code, unchanged. Otherwise a text is looked up among the
    // English display names of the locale database's identifiers, in its order
    // (identifiers without a name skipped; canonically equivalent texts match),
    // and the first match's Windows code is the code. Fails with dataCorrupted
    // "Unsupported `Language` type" for any other kind of value and "Unsupported
    // `Language` value" for a text that names no locale. The database is
    // `decoder.options().localeDatabase`, or the platform's when none is given;
    // it is asked afresh each time.
    static Language fromJSON(const coding::Decoder& decoder);

    // The code as a number; when none is held, an empty object (the entry that a
    // keyed container keeps when nothing was written into it).
    coding::Json toJSON() const;

private:
    std::optional<int64_t> wrappedValue_;
};

}  // namespace gearbase
