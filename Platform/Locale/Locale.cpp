/*
 * Answers locale questions from two interchangeable sources, ICU's own data or a table of rows,
 * and compares and cuts UTF-8 text by user-visible characters. Comparison converts both texts to
 * UTF-16, normalizes them and compares the results. Counting and cutting share one boundary walker
 * over the UTF-8 bytes, which plain ASCII text bypasses. Most ICU string calls here run twice,
 * first to learn the length and then to fill a buffer of that size.
 */
#include "Platform/Locale/Locale.h"

#include <unicode/ubrk.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace platform::locale {
namespace {

// UTF-8 to UTF-16; none when the text is not valid UTF-8.
std::optional<std::u16string> toUtf16(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // ICU takes lengths as int32_t, so a larger size would not survive the casts below.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    // The measuring call has no buffer, so an overflow status is the normal outcome and only other
    // failures mean bad input. Empty text does not overflow and passes as well.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    // ICU functions return at once when handed a failing status, so the expected overflow has to
    // be cleared before the second call.
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()),
                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// Measures, then fills, as in toUtf16. A failure, such as an unpaired surrogate, gives an empty
// string, which the caller cannot tell from empty input.
std::string toUtf8(const UChar* text, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToUTF8(nullptr, 0, &needed, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, nullptr, text, length, &status);
    if (U_FAILURE(status)) return {};
    return out;
}

std::optional<std::u16string> nfc(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is a shared one owned by ICU and must not be closed.
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto* src = reinterpret_cast<const UChar*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    // Text already in NFC is returned as it is. Otherwise it is composed: "e" followed by U+0301,
    // two units, becomes the single unit U+00E9.
    if (unorm2_isNormalized(normalizer, src, len, &status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    int32_t needed = unorm2_normalize(normalizer, src, len, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(normalizer, src, len, reinterpret_cast<UChar*>(out.data()), needed, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// When this holds, each byte is one character, so callers can use byte counts directly. The cast
// matters where char is signed: bytes from 0x80 up would be negative and pass the comparison.
bool isPlainAscii(std::string_view text) {
    // CR LF is one character, so '\r' leaves the fast path.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// Byte offsets of the character boundaries of `utf8`, 0 and size() included.
// Calls `visit(offset)` for each boundary after 0 until it answers false.
template <class F>
void forEachBoundary(std::string_view utf8, F visit) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU reads the UTF-8 in place, so the boundaries come out as byte offsets into `utf8` and
    // need no mapping back from UTF-16. The viewed bytes must stay alive until the close below.
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return;
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) {
        ubrk_setUText(breaks, text, &status);
        if (U_SUCCESS(status)) {
            // The first call moves past offset 0 to the end of the first character; the last
            // boundary is the end of the text.
            for (int32_t b = ubrk_next(breaks); b != UBRK_DONE; b = ubrk_next(breaks)) {
                if (!visit(static_cast<std::size_t>(b))) break;
            }
        }
    }
    if (breaks) ubrk_close(breaks);
    utext_close(text);
}

}  // namespace

// ---- ICU -------------------------------------------------------------------

const LocaleDatabase& systemDatabase() {
    // Built on the first call, with initialization guarded by the language against concurrent
    // callers, and then shared by all of them.
    static const IcuLocaleDatabase database;
    return database;
}

std::vector<std::string> IcuLocaleDatabase::availableLocaleIdentifiers() const {
    std::vector<std::string> out;
    const int32_t count = uloc_countAvailable();
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i) {
        if (const char* id = uloc_getAvailable(i)) out.emplace_back(id);
    }
    return out;
}

std::optional<std::string> IcuLocaleDatabase::displayName(std::string_view identifier,
                                                          std::string_view displayLocale) const {
    // ICU expects terminated C strings, which a string_view does not promise, hence the copies.
    const std::string id(identifier);
    const std::string in(displayLocale);
    if (id.empty()) return std::nullopt;
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_getDisplayName(id.c_str(), in.c_str(), buffer, 256, &status);
    std::u16string big;
    const UChar* text = buffer;
    // A name longer than the stack buffer is fetched again at the length ICU reported. Exactly 256
    // units only raise a warning about the missing terminator, which is harmless because the
    // length travels with the text.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        big.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = uloc_getDisplayName(id.c_str(), in.c_str(), reinterpret_cast<UChar*>(big.data()), length, &status);
        text = reinterpret_cast<const UChar*>(big.data());
    }
    // ICU falls back to the bare code when it knows no name for the language.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0) return std::nullopt;
    return toUtf8(text, length);
}

uint32_t IcuLocaleDatabase::windowsLocaleCode(std::string_view identifier) const {
    const std::string id(identifier);
    if (id.empty()) return 0;
    return uloc_getLCID(id.c_str());
}

std::optional<std::string> IcuLocaleDatabase::localeIdentifier(uint32_t windowsLocaleCode) const {
    if (windowsLocaleCode == 0) return std::nullopt;  // ICU answers "root"
    char buffer[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_getLocaleForLCID(windowsLocaleCode, buffer, ULOC_FULLNAME_CAPACITY, &status);
    // The missing-terminator status is a warning that U_FAILURE does not catch, so it is tested by
    // name to refuse an identifier that fills the whole buffer.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// ---- table -----------------------------------------------------------------

std::vector<std::string> TableLocaleDatabase::availableLocaleIdentifiers() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (auto& row : rows_) out.push_back(row.identifier);
    return out;
}

// The display locale is ignored: the answer is the English name whatever language is asked for.
// Identifiers must match exactly, and the first matching row wins.
std::optional<std::string> TableLocaleDatabase::displayName(std::string_view identifier, std::string_view) const {
    for (auto& row : rows_)
        if (row.identifier == identifier) return row.englishName;
    return std::nullopt;
}

uint32_t TableLocaleDatabase::windowsLocaleCode(std::string_view identifier) const {
    for (auto& row : rows_)
        if (row.identifier == identifier) return row.windowsLocaleCode;
    return 0;
}

std::optional<std::string> TableLocaleDatabase::localeIdentifier(uint32_t windowsLocaleCode) const {
    // Zero is what windowsLocaleCode answers for an unknown identifier, so it must not match a row
    // that holds 0 as its code.
    if (windowsLocaleCode == 0) return std::nullopt;
    for (auto& row : rows_)
        if (row.windowsLocaleCode == windowsLocaleCode) return row.identifier;
    return std::nullopt;
}

// ---- text ------------------------------------------------------------------

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Identical bytes count as equal even when they are not valid UTF-8. Past this point "é" as C3
    // A9 and as 65 CC 81 also match, since both normalize to U+00E9.
    if (a == b) return true;
    auto ua = toUtf16(a);
    auto ub = toUtf16(b);
    if (!ua || !ub) return false;  // not both valid UTF-8, and not equal bytes
    auto na = nfc(*ua);
    auto nb = nfc(*ub);
    return na && nb && *na == *nb;
}

std::size_t characterCount(std::string_view utf8) {
    if (isPlainAscii(utf8)) return utf8.size();
    std::size_t count = 0;
    // One boundary ends each character, so counting boundaries counts characters: 65 CC 81 has a
    // single boundary, at 3, and gives 1.
    forEachBoundary(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string characterPrefix(std::string_view utf8, std::size_t count) {
    if (isPlainAscii(utf8)) return std::string(utf8.substr(0, std::min(count, utf8.size())));
    // The visitor counts from 1 and would never meet a count of 0, leaving `end` at the full size.
    if (count == 0) return {};
    std::size_t seen = 0;
    // Stays at the full size when the text has fewer than `count` characters, so all of it is
    // returned.
    std::size_t end = utf8.size();
    forEachBoundary(utf8, [&](std::size_t offset) {
        if (++seen == count) {
            // For the bytes 65 CC 81 61 and a count of 1, the first boundary is 3, so the accent
            // stays with its letter and the walk stops there.
            end = offset;
            return false;
        }
        return true;
    });
    return std::string(utf8.substr(0, end));
}

}  // namespace platform::locale
