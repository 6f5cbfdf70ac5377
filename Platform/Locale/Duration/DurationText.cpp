/*
 * Turns a number of seconds into localized words in three stages: the value is checked and rounded
 * to a 64-bit count, split by integer division into four amounts, and handed to ICU as a list of
 * measures that it joins into one text. A failed check at a stage ends the call with no text.
 */
#include "Platform/Locale/Duration/DurationText.h"

#include <unicode/fieldpos.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::locale {

std::optional<std::string> durationText(double seconds, const std::string& localeId) {
    constexpr double kLimit = 9007199254740992.0;  // 2^53: whole seconds stay exact below it
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) return std::nullopt;
    // Halves round away from zero, so 59.5 becomes 60. Rounding before the split lets that carry
    // into the minutes instead of showing 60 seconds.
    const auto total = static_cast<std::int64_t>(std::llround(seconds));
    // The split works on the magnitude and the sign is put back on each amount later: -65 splits
    // into 0, 0, 1, 5 and ends as -1 minute, -5 seconds.
    const std::int64_t sign = total < 0 ? -1 : 1;
    const std::int64_t magnitude = total < 0 ? -total : total;
    const std::int64_t amounts[] = {magnitude / 86400, magnitude / 3600 % 24, magnitude / 60 % 60, magnitude % 60};

    UErrorCode status = U_ZERO_ERROR;
    using UnitMaker = icu::MeasureUnit* (*)(UErrorCode&);
    const UnitMaker makers[] = {&icu::MeasureUnit::createDay, &icu::MeasureUnit::createHour,
                                &icu::MeasureUnit::createMinute, &icu::MeasureUnit::createSecond};
    // For 540 the amounts are 0, 0, 9, 0, so the scan stops at 2 and keeps minutes and seconds.
    std::size_t first = 0;
    while (first < 3 && amounts[first] == 0) ++first;  // seconds always stay

    std::vector<icu::Measure> measures;
    measures.reserve(4);
    for (std::size_t i = first; i < 4; ++i) {
        icu::MeasureUnit* unit = makers[i](status);  // adopted by the measure
        if (U_FAILURE(status)) return std::nullopt;
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(sign * amounts[i])), unit, status);
        if (U_FAILURE(status)) return std::nullopt;
    }

    icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    icu::MeasureFormat format(locale, UMEASFMT_WIDTH_WIDE, status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace platform::locale
