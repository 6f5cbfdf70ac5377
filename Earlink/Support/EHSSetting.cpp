/*
 * Keeps a list of phones read from a folder of XML files and turns the file of one phone, laid
 * over a shared defaults file, into blocks of settings bytes. The constructor locates the
 * defaults, reads from them how many values a phone model must have, and then scans the phone
 * files into phoneList_. Name, model and slider look-ups are answered from that list.
 * getEHSSettings() goes back to disk on each call, merges the phone's values into the defaults
 * tree in memory and lets ParamParserDelegate collect the bytes, one array per closing Struct
 * element with data.
 */
#include "Earlink/Support/EHSSetting.h"

#include "Earlink/Support/Resources.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace earlink {

namespace {

constexpr const char* kPhoneModelParm = "PhoneModel";

// --- text helpers --------------------------------------------------------------

std::optional<std::uint64_t> parseHex(std::string_view text) {
    // Takes bare hex digits in either case. An empty text, a sign, a space or a 0x prefix gives
    // nullopt. "1F" becomes 1, then 1 * 16 + 15 = 31.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Checked before the shift, which would otherwise push the top four bits out unnoticed.
        // Sixteen significant digits fit, a seventeenth is refused, and leading zeros do not
        // count.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests whether value * 10 + digit still fits without computing it. For
        // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10,
        // which is equal, so it passes; with a final 6 the limit is one lower and the text is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    // Strips one sign at most. What remains must be plain digits, so "-" alone and "+-5" are
    // refused by parseUnsignedDecimal().
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parseUnsignedDecimal(text);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive one. The magnitude
        // 9223372036854775808 is therefore valid with a minus sign and gets its own result,
        // because it cannot be cast to int64_t and negated like the others.
        if (*magnitude > max + 1) return std::nullopt;
        return *magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

// Splits at every comma, keeping empty pieces, without trimming.
std::vector<std::string> splitAtCommas(std::string_view text) {
    std::vector<std::string> pieces;
    for (;;) {
        auto comma = text.find(',');
        // At the last piece comma is npos, and substr() then takes all that is left, so the tail
        // is stored before the loop ends. "A,,B" gives "A", "" and "B"; an empty text gives one
        // empty piece, so the result never has zero entries.
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces;
}

// Number of user-perceived characters (grapheme clusters).
std::size_t characterCount(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the code points are counted instead. The result can then be higher:
    // an "e" followed by a combining accent counts as 2, not 1.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t count = 0;
    // first() stands on the boundary at 0, and each next() moves to the end of one character, so
    // the number of successful steps is the count. An empty text reports DONE at once and gives 0.
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string upperCased(const std::string& text) {
    // Uses the root locale, so the result does not change with the user's language, as it would
    // for the Turkish i. Stored models and looked-up models both pass through here and so compare
    // equal whatever their case.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Canonically composed form, so that texts compare by their scalar values
// whatever composition they were written in.
std::string normalized(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot supply or apply the normalizer, the text is used as it stands. Sorting still
    // works then, just without treating different compositions as equal.
    if (U_FAILURE(status) || !nfc) return text;
    icu::UnicodeString u = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool startsWith(const char* text, std::string_view prefix) { return std::string_view(text).starts_with(prefix); }

// --- XML helpers ---------------------------------------------------------------

// Reports the start and end of every element below (and including) `top`, in
// document order, as an event parser would. Iterative, so deep nesting cannot
// exhaust the stack.
template <class Start, class End>
void walkElements(const pugi::xml_node& top, Start&& start, End&& end) {
    // A null node, such as the root of a document without elements, is simply not walked, so
    // callers need no check of their own.
    if (!top) return;
    pugi::xml_node current = top;
    // Goes down to the first child as long as there is one, then closes nodes while moving to the
    // next sibling or climbing to the parent. For A holding B and C the calls are start A, start
    // B, end B, start C, end C, end A.
    for (;;) {
        // Text and document nodes are passed through without a report, which is why a whole
        // document may be given as top.
        if (current.type() == pugi::node_element) start(current);
        if (pugi::xml_node child = current.first_child()) {
            current = child;
            continue;
        }
        for (;;) {
            if (current.type() == pugi::node_element) end(current);
            // Must come before the sibling step. Otherwise a walk that began at an inner element
            // would run on into the elements after it.
            if (current == top) return;
            if (pugi::xml_node sibling = current.next_sibling()) {
                current = sibling;
                break;
            }
            // The parent's end is reported on the next round of the inner loop, after all its
            // children are done.
            current = current.parent();
        }
    }
}

template <class Start>
void walkElements(const pugi::xml_node& top, Start&& start) {
    walkElements(top, std::forward<Start>(start), [](const pugi::xml_node&) {});
}

bool hasAttributes(const pugi::xml_node& element) { return static_cast<bool>(element.first_attribute()); }

std::optional<std::string> attribute(const pugi::xml_node& element, const char* name) {
    pugi::xml_attribute a = element.attribute(name);
    // Keeps a missing attribute (nullopt) apart from one that is present but empty.
    if (!a) return std::nullopt;
    return std::string(a.value());
}

// The element's parent when that is an element.
pugi::xml_node parentElement(const pugi::xml_node& element) {
    pugi::xml_node parent = element.parent();
    // The parent of a root element is the document node, so a root element gets a null node here.
    return parent.type() == pugi::node_element ? parent : pugi::xml_node();
}

// Used for each load in this code. generatePhoneList() parses the same bytes twice, once itself
// and once through getPhoneModelFromXMLData(), and shared options make both see the same tree.
constexpr unsigned kParseOptions = pugi::parse_default;

// Loads a catalogue file. On failure `description` names the file and the
// problem. A file that is well formed but holds no element loads, without a
// root element.
bool loadDocument(const std::filesystem::path& file, pugi::xml_document& document, std::string& description) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = resources::readBoundedFile(file, EHSSetting::kMaxFileBytes);
    } catch (const std::filesystem::filesystem_error& e) {
        description = e.what();
        return false;
    }
    // load_buffer() copies the data into the document, so the tree stays valid after the local
    // byte vector is gone.
    pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), kParseOptions);
    // A file without any element counts as loaded. Callers see a null document_element() and can
    // skip that file instead of treating it as a read failure.
    if (result || result.status == pugi::status_no_document_element) return true;
    description = fmt::format("{}: {} at offset {}", file.filename().string(), result.description(), result.offset);
    return false;
}

}  // namespace

// --- PhoneList -------------------------------------------------------------------

bool EHSSetting::PhoneList::canAddPhone(const std::string& model, const std::string& name,
                                        const std::string& sliderPosition) const {
    // Lengths count visible characters, not bytes, so a name of 50 accented letters is still
    // accepted although it takes more than 50 bytes in UTF-8.
    std::size_t nameLength = characterCount(name);
    if (nameLength < 1 || nameLength > 50) {
        logger.warning("Invalid length of phoneName={}", name);
        return false;
    }
    // A slider position has to be exactly one character; both an empty text and "10" are refused.
    if (characterCount(sliderPosition) != 1) {
        logger.warning("Invalid length of sliderPosition={}", sliderPosition);
        return false;
    }
    // Compares exactly, so the model must arrive upper-cased, as generatePhoneList() passes it.
    // Whichever phone was added first stays, and the later one is refused.
    for (const Phone& phone : phones) {
        if (phone.model == model) {
            logger.warning("phoneModel={} already exists (name={})", model, name);
            return false;
        }
    }
    // A separate loop after the model check, so a clash of models is what gets logged when both
    // the model and the name are taken. Names compare byte by byte, including case.
    for (const Phone& phone : phones) {
        if (phone.name == name) {
            logger.warning("phoneName={} already exists (model={})", name, model);
            return false;
        }
    }
    return true;
}

// Puts names that begin with "Generic" first and sorts each of the two groups by itself: "Zeta",
// "Generic B", "Alpha" come out as "Generic B", "Alpha", "Zeta". The order is by code point, so
// capitals precede small letters.
std::vector<std::string> EHSSetting::PhoneList::getSortedPhoneNames() const {
    struct Entry {
        // The normalized form serves for comparing alone. The name is returned as stored, because
        // findByName() needs the exact text.
        std::string key;
        std::string name;
    };
    std::vector<Entry> generic, others;
    for (const Phone& phone : phones)
        (phone.name.starts_with("Generic") ? generic : others).push_back({normalized(phone.name), phone.name});
    auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    std::stable_sort(generic.begin(), generic.end(), byKey);
    std::stable_sort(others.begin(), others.end(), byKey);
    std::vector<std::string> names;
    names.reserve(phones.size());
    for (auto& e : generic) names.push_back(e.name);
    for (auto& e : others) names.push_back(e.name);
    return names;
}

// --- delegates -------------------------------------------------------------------

void EHSSetting::PhoneModelParamParserDelegate::didStartElement(const pugi::xml_node& element) {
    // Looks for the Parm element named PhoneModel and keeps the attribute chosen by
    // lookupAttribute, "size" for the defaults file and "hexvalue" for a phone. With several
    // matches the last one wins.
    if (std::string_view(element.name()) != "Parm" || !hasAttributes(element)) return;
    auto name = attribute(element, "name");
    auto value = attribute(element, lookupAttribute.c_str());
    if (name && value && *name == kPhoneModelParm) resultStringValue = *value;
}

void EHSSetting::ParamParserDelegate::didStartElement(const pugi::xml_node& element) {
    // Appends the value of one Parm to settingsData. An element without name, hexvalue or a
    // numeric bytes attribute is passed over without failing the parse, whereas a value that
    // cannot be converted sets parseResult to false.
    if (std::string_view(element.name()) != "Parm" || !hasAttributes(element)) return;
    auto name = attribute(element, "name");
    auto hexValue = attribute(element, "hexvalue");
    auto bytesText = attribute(element, "bytes");
    if (!name || !hexValue || !bytesText) return;
    auto bytes = parseUnsignedDecimal(*bytesText);
    if (!bytes) return;

    std::optional<std::int64_t> size;
    // The size attribute marks a list. Without it, or when it is not a number, the whole hexvalue
    // is read as one value.
    if (auto sizeText = attribute(element, "size")) size = parseSignedDecimal(*sizeText);
    if (size) {
        std::vector<std::string> pieces = splitAtCommas(*hexValue);
        // A list of the wrong length is skipped as a whole with a warning; parseResult stays as it
        // was, and none of its values are added.
        if (static_cast<std::int64_t>(pieces.size()) != *size) {
            logger.warning("{}: Number of values and size attribute not the same: {} != {}", *name, pieces.size(),
                           *size);
            return;
        }
        // With bytes 2 and size 2, the hexvalue "0102,0A" adds the bytes 02 01 0A 00. If a later
        // piece fails, the earlier ones remain in settingsData, but getEHSSettings() then discards
        // the complete result.
        for (const std::string& piece : pieces) {
            if (!appendValue(piece, *bytes, *name)) {
                parseResult = false;
                return;
            }
        }
        return;
    }
    if (!appendValue(*hexValue, *bytes, *name)) parseResult = false;
}

// Closes a block whenever an element whose name begins with "Struct" ends. There is one buffer and
// no stack, so with nested Structs the inner end also takes the bytes that the outer one had
// gathered before it.
void EHSSetting::ParamParserDelegate::didEndElement(const pugi::xml_node& element) {
    if (!startsWith(element.name(), "Struct")) return;
    // A Struct that added no bytes leaves no empty block, so positions in settingsDataArray count
    // the Structs that carried data.
    if (!settingsData.empty()) {
        settingsDataArray.push_back(std::move(settingsData));
        // A moved-from vector has no guaranteed content, so it is cleared explicitly before the
        // next block starts.
        settingsData.clear();
    }
}

bool EHSSetting::ParamParserDelegate::appendValue(const std::string& value, std::uint64_t bytes,
                                                  const std::string& name) {
    auto number = parseHex(value);
    if (!number) {
        logger.warning("{}: {}={}: Attribute cannot be converted", name, "hexvalue", value);
        return false;
    }
    auto append = [this](std::uint64_t v, unsigned width) {
        // Writes the lowest byte first, whatever the byte order of the host: 0x1234 with a width
        // of 2 becomes 34 12.
        for (unsigned i = 0; i < width; ++i) settingsData.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The range check in each case comes before append(), which would otherwise cut off the upper
    // bytes silently. For one byte FF passes and 100 is refused. Widths other than 4, 2 and 1 are
    // refused as well.
    switch (bytes) {
        case 4:
            if (*number > 0xFFFFFFFFu) {
                logger.warning("{}: {}={}: Attribute does not fit into 4 bytes", name, "hexvalue", value);
                return false;
            }
            append(*number, 4);
            return true;
        case 2:
            if (*number > 0xFFFFu) {
                logger.warning("{}: {}={}: Attribute does not fit into 2 bytes", name, "hexvalue", value);
                return false;
            }
            append(*number, 2);
            return true;
        case 1:
            if (*number > 0xFFu) {
                logger.warning("{}: {}={}: Attribute does not fit into 1 byte", name, "hexvalue", value);
                return false;
            }
            append(*number, 1);
            return true;
        default: logger.warning("{}: {}={}: Size (number of bytes) is invalid", name, "bytes", bytes); return false;
    }
}

// --- EHSSetting ------------------------------------------------------------------

std::filesystem::path EHSSetting::defaultSettingsFolder() { return resources::resourceDirectory() / "EHSSettings"; }

EHSSetting::EHSSetting(std::filesystem::path settingsFolder) : settingsFolder_(std::move(settingsFolder)) {
    // The error_code overload keeps exists() from throwing. A folder that cannot be read is then
    // treated like one without a defaults file, and defaultXMLFileURL_ stays unset.
    std::error_code ec;
    std::filesystem::path defaults = settingsFolder_ / kDefaultsFileName;
    if (std::filesystem::exists(defaults, ec)) defaultXMLFileURL_ = defaults;
    // Must run before generatePhoneList(), which checks the number of values in each phone model
    // against phoneModelSize_, and after the defaults path is set, which it reads.
    phoneModelSize_ = readPhoneModelSize();
    generatePhoneList();
}

std::optional<std::vector<std::filesystem::path>> EHSSetting::listXMLFiles() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(settingsFolder_, ec);
    if (ec) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        if (it->path().extension() == ".xml") files.push_back(it->path());
    }
    // A failed increment() turns the iterator into the end iterator, so the loop may stop without
    // reaching the check inside it. This one catches that and prevents a partial listing from
    // being taken as complete.
    if (ec) return std::nullopt;
    // The listing order decides which of two files for the same phone wins, so
    // it is fixed: by file name.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// Returns 0 on failure. Since splitting a text yields at least one piece, no phone model can match
// 0, so without usable defaults the phone list stays empty.
std::int64_t EHSSetting::readPhoneModelSize() {
    if (!defaultXMLFileURL_) {
        logger_.error("Not possible to read default definitions from xml file: File URL does not exist");
        return 0;
    }
    pugi::xml_document document;
    std::string description;
    if (!loadDocument(*defaultXMLFileURL_, document, description)) {
        logger_.error("Not possible to read default definitions from xml file: Load error in XMLParser");
        logger_.error("{}", description);
        return 0;
    }
    PhoneModelParamParserDelegate delegate("size");
    walkElements(document, [&](const pugi::xml_node& e) { delegate.didStartElement(e); });
    auto size = parseSignedDecimal(delegate.resultStringValue);
    if (!size) {
        logger_.warning("Required attribute: \"{}\" size is not a valid number ({}), fileName= {}", kPhoneModelParm,
                        delegate.resultStringValue, kDefaultsFileName);
        return 0;
    }
    return *size;
}

// Returns the model as the joined hex texts of its values, or nullopt unless the number of values
// equals phoneModelSize_, each lies in 00 to FF and the last is zero. With a size of 3, "41,b2,00"
// gives "41b200".
std::optional<std::string> EHSSetting::getPhoneModelFromXMLData(std::string_view xmlData) {
    PhoneModelParamParserDelegate delegate("hexvalue");
    pugi::xml_document document;
    // Parsing stops at the first error; what was read up to there counts, as
    // with an event parser.
    document.load_buffer(xmlData.data(), xmlData.size(), kParseOptions);
    walkElements(document, [&](const pugi::xml_node& e) { delegate.didStartElement(e); });

    const std::string& text = delegate.resultStringValue;
    std::vector<std::string> pieces = splitAtCommas(text);
    if (static_cast<std::int64_t>(pieces.size()) != phoneModelSize_) {
        logger_.warning("Phone model size is wrong, size should be {}, but is {}, phoneModel={}", phoneModelSize_,
                        pieces.size(), text);
        return std::nullopt;
    }
    for (const std::string& piece : pieces) {
        auto value = parseHex(piece);
        if (!value || *value > 0xFF) {
            logger_.error("Phone model has invalid hex value ({}), all values: {}", piece, text);
            return std::nullopt;
        }
    }
    // The loop above has already proved that each piece parses, so a mismatch here can only mean a
    // value other than zero.
    if (parseHex(pieces.back()) != 0u) {
        logger_.warning("Last hex value in phone model must be null, last hexValue={}, all values: {}", pieces.back(),
                        text);
        return std::nullopt;
    }
    std::string model;
    // Joins the original texts, not the numbers, so "1" and "01" lead to different models. Case is
    // evened out later by the caller.
    for (const std::string& piece : pieces) model += piece;
    return model;
}

// Fills phoneList_ from the phone files in file name order. Files whose content does not fit are
// logged and skipped, and the first of two phones with the same model or name is kept.
void EHSSetting::generatePhoneList() {
    auto files = listXMLFiles();
    if (!files) {
        logger_.error("EHS settings folder is empty");
        return;
    }
    for (const std::filesystem::path& file : *files) {
        const std::string fileName = file.filename().string();
        // The defaults file and the test files live in the same folder but describe no selectable
        // phone.
        if (fileName == kDefaultsFileName || fileName.starts_with(kTestFilePrefix)) continue;

        // The bytes are kept for the model look-up, which reads the XML text.
        std::vector<std::uint8_t> bytes;
        pugi::xml_document document;
        std::string description;
        try {
            bytes = resources::readBoundedFile(file, kMaxFileBytes);
            pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size(), kParseOptions);
            if (!result && result.status != pugi::status_no_document_element)
                description = fmt::format("{}: {} at offset {}", fileName, result.description(), result.offset);
        } catch (const std::filesystem::filesystem_error& e) {
            description = e.what();
        }
        if (!description.empty()) {
            logger_.error("Not possible to generate phone list from xml files: {}", description);
            // A file that cannot be read or parsed ends the scan, unlike wrong content, which
            // skips just that file. Phones added before it remain available.
            break;
        }

        pugi::xml_node root = document.document_element();
        if (!root) {
            logger_.error("Incorrect root element, filename=\"{}\" - skipping to next file", fileName);
            continue;
        }
        if (std::string_view(root.name()) != "Phone") {
            logger_.error("Incorrect root element name=\"{}\", filename=\"{}\" - skipping to next file",
                          std::string(root.name()), fileName);
            continue;
        }
        auto name = attribute(root, "name");
        if (!name) {
            logger_.error(
                "Invalid attribute in root element, attribute=\"{}\", filename=\"{}\" - skipping to next file", "name",
                fileName);
            continue;
        }
        auto slider = attribute(root, "sliderpos");
        if (!slider) {
            logger_.error(
                "Invalid attribute in root element, attribute=\"{}\", filename=\"{}\" - skipping to next file",
                "sliderpos", fileName);
            continue;
        }
        auto model =
            getPhoneModelFromXMLData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!model) {
            logger_.error("Required attribute: \"{}\" not found/invalid, filename=\"{}\" - skipping to next file",
                          kPhoneModelParm, fileName);
            continue;
        }
        // Stored in upper case because findByModel() upper-cases its argument and then compares
        // exactly.
        std::string upperModel = upperCased(*model);
        std::string upperSlider = upperCased(*slider);
        if (phoneList_.canAddPhone(upperModel, *name, upperSlider))
            phoneList_.phones.push_back(Phone{*name, upperModel, upperSlider});
    }
    if (phoneList_.phones.empty()) logger_.error("Phone list is empty");
}

// Finds the file by opening one after another until the name in a root element matches exactly.
// The list holds no paths, so this reads from disk each time.
std::optional<std::filesystem::path> EHSSetting::getPhoneFileURL(const std::string& phoneName) {
    auto files = listXMLFiles();
    if (!files) {
        logger_.error("EHS settings folder is empty");
        return std::nullopt;
    }
    for (const std::filesystem::path& file : *files) {
        const std::string fileName = file.filename().string();
        if (file.extension() != ".xml" || fileName == kDefaultsFileName || fileName.starts_with(kTestFilePrefix))
            continue;
        pugi::xml_document document;
        std::string description;
        if (!loadDocument(file, document, description)) {
            logger_.error("Not possible to read file using root element, phoneName: {}", phoneName);
            logger_.error("{}", description);
            // A file that fails to load ends the search at once, even if the wanted phone would
            // come later in the order.
            return std::nullopt;
        }
        pugi::xml_node root = document.document_element();
        if (!root) {
            logger_.warning("Incorrect root element, filename=\"{}\"", fileName);
            continue;
        }
        if (std::string_view(root.name()) != "Phone") {
            logger_.warning("Incorrect root element name, filename=\"{}\"", fileName);
            continue;
        }
        auto name = attribute(root, "name");
        if (!name) {
            logger_.warning("Invalid attribute in root element, attribute=\"{}\", filename=\"{}\"", "name", fileName);
            continue;
        }
        if (*name == phoneName) return file;
    }
    logger_.error("Not possible to find file, phoneName: {}", phoneName);
    return std::nullopt;
}

// Copies the phone's root attributes over those of the defaults; "from" is the phone and "to" the
// defaults tree. Both must already have name and sliderpos, as attributes are overwritten and
// never created. A failure can leave the target partly changed, so the caller must drop it.
bool EHSSetting::mergeRootElement(pugi::xml_document& from, pugi::xml_document& to) {
    pugi::xml_node phoneRoot = from.document_element();
    pugi::xml_node defaultsRoot = to.document_element();
    for (const char* key : {"name", "sliderpos"}) {
        pugi::xml_attribute source = phoneRoot.attribute(key);
        if (!source) {
            logger_.error("Non-existing attribute in delta root element: {}", key);
            return false;
        }
        pugi::xml_attribute target = defaultsRoot.attribute(key);
        if (!target) {
            logger_.error("Non-existing attribute in destination root element: {}", key);
            return false;
        }
        target.set_value(source.value());
    }
    // A description is optional in the phone file, but if it is given, the defaults need the
    // attribute to receive it.
    if (pugi::xml_attribute desc = phoneRoot.attribute("desc")) {
        pugi::xml_attribute target = defaultsRoot.attribute("desc");
        if (!target) {
            logger_.error("Non-existing attribute in destination root element: {}", "desc");
            return false;
        }
        target.set_value(desc.value());
    }
    return true;
}

bool EHSSetting::mergeParms(pugi::xml_document& from, pugi::xml_document& to) {
    bool merged = true;
    walkElements(from.document_element(), [&](const pugi::xml_node& element) {
        // The walk itself cannot be stopped early, so after the first failure this flag turns the
        // remaining visits into no-ops.
        if (!merged || std::string_view(element.name()) != "Parm") return;
        if (!mergeParm(element, to)) {
            pugi::xml_attribute name = element.attribute("name");
            logger_.warning("Attribute was not merged: {}", name ? std::string(name.value()) : std::string("<nil>"));
            merged = false;
        }
    });
    return merged;
}

// Finds the counterpart of one Parm by its own name and the name of its parent element, so equal
// parameter names under different parents stay apart. A phone file can thus change parameters of
// the defaults but not add new ones.
bool EHSSetting::mergeParm(const pugi::xml_node& parm, pugi::xml_document& to) {
    pugi::xml_attribute name = parm.attribute("name");
    pugi::xml_node parent = parentElement(parm);
    pugi::xml_attribute parentName = parent ? parent.attribute("name") : pugi::xml_attribute();
    if (!name || !parentName) return false;

    pugi::xml_node target;
    walkElements(to.document_element(), [&](const pugi::xml_node& candidate) {
        // Once target is set, later candidates are ignored, so the first match in document order
        // is the one changed.
        if (target || std::string_view(candidate.name()) != "Parm") return;
        pugi::xml_attribute candidateName = candidate.attribute("name");
        pugi::xml_node candidateParent = parentElement(candidate);
        pugi::xml_attribute candidateParentName =
            candidateParent ? candidateParent.attribute("name") : pugi::xml_attribute();
        if (!candidateName || !candidateParentName) return;
        if (std::string_view(candidateName.value()) == name.value() &&
            std::string_view(candidateParentName.value()) == parentName.value())
            target = candidate;
    });
    if (!target) return false;
    return mergeParmAttributes(parm, target);
}

// All checks come before the first write, so a refused Parm leaves its target unchanged. Only
// hexvalue and desc are taken over; bytes and size remain those of the defaults, and the phone's
// list must therefore have the length the defaults state. The target is passed by value, but an
// xml_node is a handle, so the document itself changes.
bool EHSSetting::mergeParmAttributes(const pugi::xml_node& from, pugi::xml_node to) {
    pugi::xml_attribute value = from.attribute("hexvalue");
    pugi::xml_attribute targetValue = to.attribute("hexvalue");
    if (!value || !targetValue) return false;
    pugi::xml_attribute desc = from.attribute("desc");
    pugi::xml_attribute targetDesc = to.attribute("desc");
    if (desc && !targetDesc) return false;
    targetValue.set_value(value.value());
    if (desc) targetDesc.set_value(desc.value());
    return true;
}

// Returns the defaults tree with the phone's values written into it, owned by the caller, or null
// after any failed step. The files on disk are not touched.
std::unique_ptr<pugi::xml_document> EHSSetting::getMergedXMLDocument(const std::string& phoneName) {
    if (!defaultXMLFileURL_) {
        logger_.error("Not possible to read default definitions from xml file: File URL does not exist");
        return nullptr;
    }
    auto defaults = std::make_unique<pugi::xml_document>();
    std::string description;
    if (!loadDocument(*defaultXMLFileURL_, *defaults, description)) {
        logger_.error("Not possible to load phone default XML: {}", description);
        return nullptr;
    }
    auto phoneFile = getPhoneFileURL(phoneName);
    if (!phoneFile) return nullptr;
    pugi::xml_document phone;
    if (!loadDocument(*phoneFile, phone, description)) {
        logger_.error("Not possible to load phone specific XML: {}", description);
        return nullptr;
    }
    if (!mergeRootElement(phone, *defaults)) {
        logger_.warning("Root element was not merged for file: {}", phoneFile->string());
        return nullptr;
    }
    // One Parm that cannot be merged discards the whole tree, so a half-merged mix of defaults and
    // phone values is never returned.
    if (!mergeParms(phone, *defaults)) return nullptr;
    return defaults;
}

// Produces the byte blocks for a phone given by its exact name. A failed merge or an unconvertible
// value returns a default Settings instead of partial data.
EHSSetting::Settings EHSSetting::getEHSSettings(const std::string& phoneName) {
    FunctionTrace trace(logger_, "getEHSSettings");
    std::unique_ptr<pugi::xml_document> merged = getMergedXMLDocument(phoneName);
    if (!merged) {
        logger_.warning("xDocPhone == nil");
        return {};
    }
    ParamParserDelegate delegate;
    // Both callbacks are needed: the start of a Parm collects bytes, and the end of a Struct
    // stores them as a block. Bytes gathered outside any Struct stay in settingsData until a later
    // Struct closes, or are left out of the result.
    walkElements(
        *merged, [&](const pugi::xml_node& e) { delegate.didStartElement(e); },
        [&](const pugi::xml_node& e) { delegate.didEndElement(e); });
    if (!delegate.parseResult) return {};
    return Settings{true, std::move(delegate.settingsDataArray)};
}

// The returned pointer refers into phoneList_.phones and holds while that vector is unchanged; the
// public getters copy the field they need. Null means that no phone has the model.
const EHSSetting::Phone* EHSSetting::findByModel(const std::string& model) const {
    const std::string upper = upperCased(model);
    for (const Phone& phone : phoneList_.phones)
        if (phone.model == upper) return &phone;
    return nullptr;
}

// Compares the name as given, without changing case or normalizing, so callers should pass a text
// obtained from getPhoneNames().
const EHSSetting::Phone* EHSSetting::findByName(const std::string& name) const {
    for (const Phone& phone : phoneList_.phones)
        if (phone.name == name) return &phone;
    return nullptr;
}

std::optional<std::string> EHSSetting::getPhoneNameFromModel(const std::string& model) const {
    FunctionTrace trace(logger_, "getPhoneName(fromModel:)");
    if (const Phone* phone = findByModel(model)) return phone->name;
    return std::nullopt;
}

std::vector<std::string> EHSSetting::getPhoneNames() const {
    FunctionTrace trace(logger_, "getPhoneNames");
    return phoneList_.getSortedPhoneNames();
}

// The model comes back in its stored upper-case form, which may differ in case from the text in
// the XML file.
std::optional<std::string> EHSSetting::getPhoneModelFromName(const std::string& name) const {
    FunctionTrace trace(logger_, "getPhoneModel(fromName:)");
    if (const Phone* phone = findByName(name)) return phone->model;
    return std::nullopt;
}

std::optional<std::string> EHSSetting::getSliderPositionFromModel(const std::string& model) const {
    FunctionTrace trace(logger_, "getSliderPosition(fromModel:)");
    if (const Phone* phone = findByModel(model)) return phone->sliderPosition;
    return std::nullopt;
}

std::optional<std::string> EHSSetting::getSliderPositionFromName(const std::string& name) const {
    FunctionTrace trace(logger_, "getSliderPosition(fromName:)");
    if (const Phone* phone = findByName(name)) return phone->sliderPosition;
    return std::nullopt;
}

// Lists one phone per line as name, slider position and model, in the order of getPhoneNames().
// Names are unique in the list, so looking each one up again finds the right phone.
std::string EHSSetting::toString() const {
    std::string text;
    for (const std::string& name : phoneList_.getSortedPhoneNames()) {
        const Phone* phone = findByName(name);
        if (!phone) continue;
        text += phone->name + ", " + phone->sliderPosition + ", " + phone->model + "\n";
    }
    return text;
}

}  // namespace earlink
