/*
 * Tests the desk-phone catalogue, from listing phone files to encoding one phone's merged settings
 * as bytes. Apart from one test on the shipped catalogue and one that calls appendValue directly,
 * a test writes its XML files into a temporary folder and builds an EHSSetting on it, then checks
 * lists, look-ups, blocks and log lines. The constructor already reads files and logs, so the
 * files and the LogCapture must come before it. Listing and encoding follow different rules: a
 * phone missing from the list may still be encoded.
 */
#include "Earlink/Support/EHSSetting.h"

#include "support/HidTransportTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace earlink {
namespace {

using testing::LogCapture;
namespace fs = std::filesystem;
using Bytes = EHSSetting::Bytes;
using Blocks = std::vector<Bytes>;

constexpr std::int64_t kError = 1, kWarning = 2;
const std::string kPrefix = "[EHSSetting] ";

// Three model bytes; two blocks: One = model, a 2-byte and a 4-byte value;
// Two = a 1-byte value and a list of three 2-byte values.
const char* kDefaults = R"(<?xml version="1.0"?>
<Phone name="Default" sliderpos="A" desc="defaults">
  <StructOne name="One">
    <Parm name="PhoneModel" bytes="1" size="3" hexvalue="00,00,00"/>
    <Parm name="Word" bytes="2" hexvalue="1A2B"/>
    <Parm name="Long" bytes="4" hexvalue="1" desc="long value"/>
  </StructOne>
  <StructTwo name="Two">
    <Parm name="Byte" bytes="1" hexvalue="7F"/>
    <Parm name="List" bytes="2" size="3" hexvalue="1,2,3"/>
  </StructTwo>
</Phone>
)";

// Gives a phone file that overrides only the model, plus whatever extraInOne adds as raw elements
// inside group One. Nothing is escaped, so the arguments must already be valid XML text. rootExtra
// is appended straight after the closing quote of sliderpos and therefore has to begin with a
// space, as in ` desc="mine"`.
std::string phoneXml(const std::string& name, const std::string& slider, const std::string& model,
                     const std::string& extraInOne = "", const std::string& rootExtra = "") {
    return "<Phone name=\"" + name + "\" sliderpos=\"" + slider + "\"" + rootExtra +
           ">\n  <StructOne name=\"One\">\n    <Parm name=\"PhoneModel\" hexvalue=\"" + model + "\"/>\n    " +
           extraInOne + "\n  </StructOne>\n</Phone>\n";
}

// Owns a fresh temporary directory for as long as the object lives, so cases cannot see one
// another's files. file() and defaults() return the object itself, which lets a test chain the
// files it needs in one statement.
class CatalogueFolder {
public:
    CatalogueFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // same string holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "earlink-ehs-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~CatalogueFolder() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    CatalogueFolder& file(const std::string& name, const std::string& content) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a catalogue can read it. Truncation makes a second call with the same
        // name replace the content; the test that changes a phone file after the catalogue is
        // built depends on that.
        std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << content;
        return *this;
    }
    CatalogueFolder& defaults(const std::string& content = kDefaults) {
        return file(EHSSetting::kDefaultsFileName, content);
    }

private:
    fs::path path_;
};

// The values of kDefaults, least significant byte first, with the model bytes.
Blocks defaultBlocks(Bytes model) {
    // Word 1A2B in two bytes becomes 2B 1A, and Long 1 in four bytes becomes 01 00 00 00, both
    // after the model. In the second block Byte gives 7F and the list 1,2,3 gives three pairs, 01
    // 00, 02 00 and 03 00. Change these bytes together with kDefaults.
    Bytes one = std::move(model);
    for (std::uint8_t b : {0x2B, 0x1A, 0x01, 0x00, 0x00, 0x00}) one.push_back(b);
    return {one, {0x7F, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}};
}

// Adds the common prefix, so the case tables need to hold only the text that follows it.
bool logged(const LogCapture& log, const std::string& line, std::int64_t level) {
    return log.contains(kPrefix + line, level);
}

// Without a folder argument the catalogue reads the shipped files, so this test guards the data as
// well as the code. Going from name to model and back to the same name also shows that no two
// listed phones share a model.
TEST(EHSSettingCatalogue, ShippedCatalogueListsGenericFirstAndEncodesEveryPhone) {
    EHSSetting catalogue;
    std::vector<std::string> names = catalogue.getPhoneNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Generic");
    EXPECT_EQ(catalogue.phoneModelSize(), 4);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EHSSetting::Settings settings = catalogue.getEHSSettings(name);
        EXPECT_TRUE(settings.success);
        EXPECT_EQ(settings.blocks.size(), 3u);
        auto model = catalogue.getPhoneModelFromName(name);
        ASSERT_TRUE(model);
        EXPECT_EQ(catalogue.getPhoneNameFromModel(*model), name);
    }
    EXPECT_EQ(catalogue.getSliderPositionFromName("Quillon Q12"), "B");
}

// The file numbers run in a different order from the expected names, so the result cannot come
// from file order. Comparison is case-sensitive: "Zeta" sorts before "alpha" because Z is 5A and a
// is 61, and "generic c" with a small g does not count as Generic and ends up last. In toString
// the slider position is in upper case and the model has lost its commas, so 04,01,00 prints as
// 040100.
TEST(EHSSettingCatalogue, NamesBeginningGenericComeFirstThenTheRestByScalarValue) {
    CatalogueFolder folder;
    folder.defaults()
        .file("Ehs_1.xml", phoneXml("Zeta", "a", "01,01,00"))
        .file("Ehs_2.xml", phoneXml("Generic B", "a", "02,01,00"))
        .file("Ehs_3.xml", phoneXml("alpha", "a", "03,01,00"))
        .file("Ehs_4.xml", phoneXml("Generic A", "a", "04,01,00"))
        .file("Ehs_5.xml", phoneXml("Beta", "a", "05,01,00"))
        .file("Ehs_6.xml", phoneXml("generic c", "a", "06,01,00"));
    EHSSetting catalogue(folder.path());
    EXPECT_EQ(catalogue.getPhoneNames(),
              (std::vector<std::string>{"Generic A", "Generic B", "Beta", "Zeta", "alpha", "generic c"}));
    EXPECT_EQ(catalogue.toString(),
              "Generic A, A, 040100\nGeneric B, A, 020100\nBeta, A, 050100\nZeta, A, 010100\n"
              "alpha, A, 030100\ngeneric c, A, 060100\n");
}

TEST(EHSSettingCatalogue, DefaultsAndTestFilesAloneGiveAnEmptyList) {
    CatalogueFolder folder;
    folder.defaults().file("Ehs_Test_Phone.xml", phoneXml("Test phone", "a", "07,01,00"));
    // Has to exist before the catalogue, because the empty-list error is logged while the
    // constructor runs.
    LogCapture log;
    EHSSetting catalogue(folder.path());
    EXPECT_TRUE(catalogue.getPhoneNames().empty());
    EXPECT_EQ(catalogue.toString(), "");
    EXPECT_TRUE(logged(log, "Phone list is empty", kError));
    // A test file is never used, not even when asked for by its name.
    EXPECT_FALSE(catalogue.getEHSSettings("Test phone").success);
    EXPECT_TRUE(logged(log, "Not possible to find file, phoneName: Test phone", kError));
}

// Files are taken in name order, so Ehs_a.xml sets both the model 4A6100 and the name First.
// Ehs_b.xml repeats the model, since 4a and 4A count as equal, and Ehs_c.xml repeats the name with
// a new model; both are dropped with a warning. Slider position A for First shows that the later
// file did not overwrite the earlier one.
TEST(EHSSettingCatalogue, FirstFileOfAModelOrANameWins) {
    CatalogueFolder folder;
    folder.defaults()
        .file("Ehs_a.xml", phoneXml("First", "a", "4A,61,00"))
        .file("Ehs_b.xml", phoneXml("Same model", "b", "4a,61,00"))
        .file("Ehs_c.xml", phoneXml("First", "c", "4B,61,00"))
        .file("Ehs_d.xml", phoneXml("Other", "d", "4C,61,00"));
    LogCapture log;
    EHSSetting catalogue(folder.path());
    EXPECT_EQ(catalogue.getPhoneNames(), (std::vector<std::string>{"First", "Other"}));
    EXPECT_EQ(catalogue.getSliderPositionFromName("First"), "A");
    EXPECT_TRUE(logged(log, "phoneModel=4A6100 already exists (name=Same model)", kWarning));
    EXPECT_TRUE(logged(log, "phoneName=First already exists (model=4B6100)", kWarning));
}

TEST(EHSSettingCatalogue, PhoneFilesFailingTheChecksAreNotListed) {
    struct Case {
        const char* what;
        std::string content;
        std::string logLine;
        std::int64_t level;
    };
    // One character over the limit; the next test accepts a name of 50.
    const std::string name51(51, 'n');
    const std::vector<Case> cases = {
        {"last model value not zero", phoneXml("P", "a", "4A,61,01"),
         "Last hex value in phone model must be null, last hexValue=01, all values: 4A,61,01", kWarning},
        {"model value above FF", phoneXml("P", "a", "4A,100,00"),
         "Phone model has invalid hex value (100), all values: 4A,100,00", kError},
        {"empty model value", phoneXml("P", "a", "4A,,00"), "Phone model has invalid hex value (), all values: 4A,,00",
         kError},
        {"too few model values", phoneXml("P", "a", "4A,00"),
         "Phone model size is wrong, size should be 3, but is 2, phoneModel=4A,00", kWarning},
        {"slider of two characters", phoneXml("P", "bc", "4A,61,00"), "Invalid length of sliderPosition=BC", kWarning},
        {"empty name", phoneXml("", "a", "4A,61,00"), "Invalid length of phoneName=", kWarning},
        {"name of 51 characters", phoneXml(name51, "a", "4A,61,00"), "Invalid length of phoneName=" + name51, kWarning},
        {"root not Phone", "<Desk name=\"P\" sliderpos=\"a\"/>",
         "Incorrect root element name=\"Desk\", filename=\"Ehs_P.xml\" - skipping to next file", kError},
        {"no sliderpos", "<Phone name=\"P\"/>",
         "Invalid attribute in root element, attribute=\"sliderpos\", filename=\"Ehs_P.xml\" - skipping to next file",
         kError},
        {"no element", "<!-- nothing -->", "Incorrect root element, filename=\"Ehs_P.xml\" - skipping to next file",
         kError},
    };
    // The bad file sorts before the good Ehs_Q.xml, so finding Q in the list proves that a
    // rejected phone is skipped and does not end the scan. Slider text is already in upper case
    // when its length is checked, which is why "bc" is logged as BC.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        folder.defaults().file("Ehs_P.xml", c.content).file("Ehs_Q.xml", phoneXml("Q", "q", "51,00,00"));
        LogCapture log;
        EHSSetting catalogue(folder.path());
        EXPECT_EQ(catalogue.getPhoneNames(), std::vector<std::string>{"Q"});
        EXPECT_TRUE(logged(log, c.logLine, c.level));
    }
}

// Covers values at the edge of what the checks accept. The second slider position is two bytes of
// UTF-8 but a single character, so the length must be counted in characters, and upper-casing must
// work beyond ASCII: C3 A9 becomes C3 89.
TEST(EHSSettingCatalogue, AcceptedPhonesKeepTheirModelAsWrittenInUpperCase) {
    CatalogueFolder folder;
    std::string name50(50, 'x');
    folder.defaults()
        .file("Ehs_1.xml", phoneXml("Generic A", "b", "4a,61,00"))
        .file("Ehs_2.xml", phoneXml(name50, "\xC3\xA9", "0A,0,00"));
    EHSSetting catalogue(folder.path());
    // Model look-ups ignore case, while name look-ups need the exact spelling. A model must also
    // match in full, so 4A61 does not find 4A6100.
    EXPECT_EQ(catalogue.getSliderPositionFromModel("4a6100"), "B");
    EXPECT_EQ(catalogue.getPhoneNameFromModel("4A6100"), "Generic A");
    EXPECT_EQ(catalogue.getPhoneModelFromName("Generic A"), "4A6100");
    EXPECT_EQ(catalogue.getSliderPositionFromName("generic a"), std::nullopt);
    EXPECT_EQ(catalogue.getPhoneNameFromModel("4A61"), std::nullopt);
    // The pieces are joined as written, without padding to two digits: 0A,0,00 becomes 0A000, not
    // 0A0000. Code that splits a model text into pairs of digits would misread such a phone.
    EXPECT_EQ(catalogue.getPhoneModelFromName(name50), "0A000");
    EXPECT_EQ(catalogue.getSliderPositionFromName(name50), "\xC3\x89");
}

// Tries two unreadable files, one cut off in the middle of a tag and one a single byte over the
// size limit. Unlike a phone that fails a check, such a file stops the scan: A, read before it,
// stays listed, and C, which comes after it, is not reached.
TEST(EHSSettingCatalogue, UnreadablePhoneFileEndsTheListAtThatFileNamingIt) {
    for (std::string broken :
         {std::string("<Phone name=\"B\" sliderpos=\"b\"><Struct"), std::string(EHSSetting::kMaxFileBytes + 1, ' ')}) {
        CatalogueFolder folder;
        folder.defaults()
            .file("Ehs_a.xml", phoneXml("A", "a", "41,00,00"))
            .file("Ehs_b.xml", broken)
            .file("Ehs_c.xml", phoneXml("C", "c", "43,00,00"));
        LogCapture log;
        EHSSetting catalogue(folder.path());
        EXPECT_EQ(catalogue.getPhoneNames(), std::vector<std::string>{"A"});
        // The first error is the one that matters, because it must name the file that broke the
        // list.
        auto errors = log.messages(kError);
        ASSERT_FALSE(errors.empty());
        const std::string& line = errors.front();
        EXPECT_TRUE(line.starts_with(kPrefix + "Not possible to generate phone list from xml files: ")) << line;
        EXPECT_NE(line.find("Ehs_b.xml"), std::string::npos) << line;
        // Asking for a phone beyond it fails at the same file.
        EXPECT_FALSE(catalogue.getEHSSettings("C").success);
        EXPECT_TRUE(logged(log, "Not possible to read file using root element, phoneName: C", kError));
    }
}

// A catalogue without usable defaults must still be constructible and answer calls: no names,
// model size 0 and failed requests without blocks. A valid Ehs_a.xml is present wherever the
// folder exists, so the empty list is due to the defaults alone.
TEST(EHSSettingCatalogue, MissingFolderOrUnusableDefaultsGiveAnEmptyCatalogue) {
    struct Case {
        const char* what;
        std::optional<std::string> defaults;  // none: the folder does not exist
        std::string logLine;
    };
    for (
        const Case& c :
        {Case{"no folder", std::nullopt, "EHS settings folder is empty"},
         Case{"no defaults file", "",
              "Not possible to read default definitions from xml file: File URL does not exist"},
         Case{
             "size not a number",
             R"(<Phone name="D" sliderpos="a"><S name="s"><Parm name="PhoneModel" size="x" bytes="1" hexvalue="0"/></S></Phone>)",
             "Required attribute: \"PhoneModel\" size is not a valid number (x), fileName= Ehs_DefineAndDefault.xml"},
         Case{"defaults malformed", "<Phone",
              "Not possible to read default definitions from xml file: Load error in XMLParser"}}) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        fs::path path = folder.path();
        if (!c.defaults) {
            path /= "missing";
        } else {
            // An empty string stands for a folder without a defaults file, so nothing is written
            // then; other text becomes the file's content.
            if (!c.defaults->empty()) folder.defaults(*c.defaults);
            folder.file("Ehs_a.xml", phoneXml("A", "a", "41,00,00"));
        }
        LogCapture log;
        EHSSetting catalogue(path);
        EXPECT_TRUE(catalogue.getPhoneNames().empty());
        EXPECT_EQ(catalogue.phoneModelSize(), 0);
        EXPECT_TRUE(log.count(kPrefix + c.logLine) > 0) << c.logLine;
        // An unlistable folder ends the listing before the list is looked at.
        EXPECT_EQ(logged(log, "Phone list is empty", kError), c.defaults.has_value());
        EHSSetting::Settings settings = catalogue.getEHSSettings("A");
        EXPECT_FALSE(settings.success);
        EXPECT_TRUE(settings.blocks.empty());
    }
}

// A phone's values replace the defaults and what it leaves out is kept. For Set, ABCD becomes CD
// AB and 11223344 becomes 44 33 22 11, while block Two stays as in the defaults. The new
// descriptions on the root and on Long are accepted because the defaults have one in both places.
TEST(EHSSettingSettings, MergedValuesAreEncodedLeastSignificantByteFirstPerStructBlock) {
    CatalogueFolder folder;
    folder.defaults()
        .file("Ehs_plain.xml", phoneXml("Plain", "a", "4A,61,00"))
        .file("Ehs_set.xml",
              phoneXml("Set", "c", "4B,62,00",
                       R"(<Parm name="Word" hexvalue="ABCD"/><Parm name="Long" hexvalue="11223344" desc="changed"/>)",
                       R"( desc="set phone")"));
    EHSSetting catalogue(folder.path());

    EHSSetting::Settings plain = catalogue.getEHSSettings("Plain");
    EXPECT_TRUE(plain.success);
    EXPECT_EQ(plain.blocks, defaultBlocks({0x4A, 0x61, 0x00}));

    EHSSetting::Settings set = catalogue.getEHSSettings("Set");
    EXPECT_TRUE(set.success);
    Blocks expected = {{0x4B, 0x62, 0x00, 0xCD, 0xAB, 0x44, 0x33, 0x22, 0x11},
                       {0x7F, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}};
    EXPECT_EQ(set.blocks, expected);

    // Nothing is cached: each request reads the files again.
    folder.file("Ehs_plain.xml", phoneXml("Plain", "a", "4A,61,00", R"(<Parm name="Word" hexvalue="0102"/>)"));
    Blocks changed = defaultBlocks({0x4A, 0x61, 0x00});
    // Bytes 0 to 2 are the model, so Word sits at 3 and 4, and 0102 is stored as 02 then 01.
    changed[0][3] = 0x02;
    changed[0][4] = 0x01;
    EXPECT_EQ(catalogue.getEHSSettings("Plain").blocks, changed);
}

// Only widths of 1, 2 and 4 bytes are accepted. The value counts, not the number of digits: 24
// digits ending in 1 fit into one byte, but 100, which is 256, does not. Seventeen digits with a
// leading 1 exceed 64 bits, so that value fails in conversion before the width is looked at.
// Prefixes, spaces and signs are refused too.
TEST(EHSSettingSettings, AppendValueEncodesWithinItsWidth) {
    struct Case {
        std::string value;
        std::uint64_t bytes;
        std::optional<Bytes> expected;  // none: refused
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"1A2B", 2, Bytes{0x2B, 0x1A}, ""},
        {"1", 4, Bytes{0x01, 0x00, 0x00, 0x00}, ""},
        {"ff", 1, Bytes{0xFF}, ""},
        {"FFFFFFFF", 4, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"000000000000000000000001", 1, Bytes{0x01}, ""},
        {"100", 1, std::nullopt, "P: hexvalue=100: Attribute does not fit into 1 byte"},
        {"10000", 2, std::nullopt, "P: hexvalue=10000: Attribute does not fit into 2 bytes"},
        {"100000000", 4, std::nullopt, "P: hexvalue=100000000: Attribute does not fit into 4 bytes"},
        {"1", 3, std::nullopt, "P: bytes=3: Size (number of bytes) is invalid"},
        {"1", 8, std::nullopt, "P: bytes=8: Size (number of bytes) is invalid"},
        {"", 1, std::nullopt, "P: hexvalue=: Attribute cannot be converted"},
        {"0x1", 1, std::nullopt, "P: hexvalue=0x1: Attribute cannot be converted"},
        {" 1", 1, std::nullopt, "P: hexvalue= 1: Attribute cannot be converted"},
        {"-1", 4, std::nullopt, "P: hexvalue=-1: Attribute cannot be converted"},
        {"10000000000000000", 4, std::nullopt, "P: hexvalue=10000000000000000: Attribute cannot be converted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " / " + std::to_string(c.bytes));
        LogCapture log;
        EHSSetting::ParamParserDelegate delegate;
        // The marker byte shows that an accepted value is appended after what is there, and that a
        // refused one leaves the data untouched.
        delegate.settingsData = {0xEE};
        bool ok = delegate.appendValue(c.value, c.bytes, "P");
        EXPECT_EQ(ok, c.expected.has_value());
        Bytes expected{0xEE};
        if (c.expected) expected.insert(expected.end(), c.expected->begin(), c.expected->end());
        EXPECT_EQ(delegate.settingsData, expected);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(log, c.warning, kWarning));
        }
    }
}

// Separates two outcomes. A parameter whose count differs from its size, or whose width is absent
// or not a number, is skipped: the request succeeds and block Two holds only 7F. A value that
// cannot be encoded fails the whole request and gives no blocks. Without a usable size the text is
// one value, so 0304 becomes 04 03 but 1,2 cannot be converted. A trailing comma counts as another
// piece, so 1,2, has three.
TEST(EHSSettingSettings, ValueCountsAndInvalidValues) {
    struct Case {
        const char* what;
        std::string listParm;  // replaces the defaults' "List"
        bool success;
        std::optional<Bytes> two;  // the second block when the request succeeds
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"two values for size 3", R"(<Parm name="List" bytes="2" size="3" hexvalue="1,2"/>)", true, Bytes{0x7F},
         "List: Number of values and size attribute not the same: 2 != 3"},
        {"empty piece counts", R"(<Parm name="List" bytes="2" size="2" hexvalue="1,2,"/>)", true, Bytes{0x7F},
         "List: Number of values and size attribute not the same: 3 != 2"},
        {"invalid value in a list", R"(<Parm name="List" bytes="2" size="3" hexvalue="1,zz,3"/>)", false, std::nullopt,
         "List: hexvalue=zz: Attribute cannot be converted"},
        {"size not a number: one value", R"(<Parm name="List" bytes="2" size="n" hexvalue="0304"/>)", true,
         Bytes{0x7F, 0x04, 0x03}, ""},
        {"list without size is one value", R"(<Parm name="List" bytes="2" hexvalue="1,2"/>)", false, std::nullopt,
         "List: hexvalue=1,2: Attribute cannot be converted"},
        {"bytes not a number: ignored", R"(<Parm name="List" bytes="two" hexvalue="1"/>)", true, Bytes{0x7F}, ""},
        {"no bytes: ignored", R"(<Parm name="List" hexvalue="1"/>)", true, Bytes{0x7F}, ""},
        {"value too wide", R"(<Parm name="List" bytes="1" hexvalue="1FF"/>)", false, std::nullopt,
         "List: hexvalue=1FF: Attribute does not fit into 1 byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string defaults = kDefaults;
        std::string list = R"(<Parm name="List" bytes="2" size="3" hexvalue="1,2,3"/>)";
        // The list text must match kDefaults character for character; otherwise find returns npos
        // and replace throws out_of_range.
        defaults.replace(defaults.find(list), list.size(), c.listParm);
        CatalogueFolder folder;
        folder.defaults(defaults).file("Ehs_p.xml", phoneXml("P", "a", "4A,61,00"));
        LogCapture log;
        EHSSetting::Settings settings = EHSSetting(folder.path()).getEHSSettings("P");
        EXPECT_EQ(settings.success, c.success);
        if (c.two) {
            ASSERT_EQ(settings.blocks.size(), 2u);
            EXPECT_EQ(settings.blocks[1], *c.two);
        } else {
            EXPECT_TRUE(settings.blocks.empty());
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(log, c.warning, kWarning)) << c.warning;
        }
    }
}

// A phone file may only change what the defaults already declare. A parameter is matched by name
// within its group, so Byte under One-b does not find the Byte under Two, and a description is
// refused where the defaults have none. One failed match is enough to lose the entire result,
// including values that merged without trouble.
TEST(EHSSettingSettings, MergeFailuresFailTheWholeRequest) {
    struct Case {
        const char* what;
        std::string phone;
        std::string logLine;
        std::int64_t level;
    };
    const std::vector<Case> cases = {
        {"unknown parameter", phoneXml("P", "a", "4A,61,00", R"(<Parm name="Nope" hexvalue="1"/>)"),
         "Attribute was not merged: Nope", kWarning},
        {"parameter under another group",
         R"(<Phone name="P" sliderpos="a"><StructOne name="One"><Parm name="PhoneModel" hexvalue="4A,61,00"/></StructOne>)"
         R"(<StructTwo name="One-b"><Parm name="Byte" hexvalue="1"/></StructTwo></Phone>)",
         "Attribute was not merged: Byte", kWarning},
        {"parameter without value", phoneXml("P", "a", "4A,61,00", R"(<Parm name="Word"/>)"),
         "Attribute was not merged: Word", kWarning},
        {"description the defaults lack",
         phoneXml("P", "a", "4A,61,00", R"(<Parm name="Word" hexvalue="1" desc="d"/>)"),
         "Attribute was not merged: Word", kWarning},
        {"parameter without name", phoneXml("P", "a", "4A,61,00", R"(<Parm hexvalue="1"/>)"),
         "Attribute was not merged: <nil>", kWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueFolder folder;
        folder.defaults().file("Ehs_p.xml", c.phone);
        LogCapture log;
        EHSSetting::Settings settings = EHSSetting(folder.path()).getEHSSettings("P");
        EXPECT_FALSE(settings.success);
        EXPECT_TRUE(settings.blocks.empty());
        EXPECT_TRUE(logged(log, c.logLine, c.level)) << c.logLine;
        EXPECT_TRUE(logged(log, "xDocPhone == nil", kWarning));
    }

    // A root description needs one in the defaults too.
    CatalogueFolder folder;
    std::string defaults = kDefaults;
    // 16 is the length of the text searched for, including its leading space. Only the root's
    // description goes; the one on Long stays.
    defaults.replace(defaults.find(R"( desc="defaults")"), 16, "");
    folder.defaults(defaults).file("Ehs_p.xml", phoneXml("P", "a", "4A,61,00", "", R"( desc="mine")"));
    LogCapture log;
    EXPECT_FALSE(EHSSetting(folder.path()).getEHSSettings("P").success);
    EXPECT_TRUE(logged(log, "Non-existing attribute in destination root element: desc", kError));
    EXPECT_TRUE(
        logged(log, "Root element was not merged for file: " + (folder.path() / "Ehs_p.xml").string(), kWarning));
}

// The last model value is 01, which keeps the phone out of the list. getEHSSettings searches the
// files by root name and not the list, so it still encodes the phone, with the 01 as the third
// model byte.
TEST(EHSSettingSettings, PhoneLeftOutOfTheListIsStillFoundByItsRootName) {
    CatalogueFolder folder;
    folder.defaults().file("Ehs_p.xml", phoneXml("Rejected", "a", "4A,61,01"));
    EHSSetting catalogue(folder.path());
    EXPECT_TRUE(catalogue.getPhoneNames().empty());
    EHSSetting::Settings settings = catalogue.getEHSSettings("Rejected");
    EXPECT_TRUE(settings.success);
    EXPECT_EQ(settings.blocks, defaultBlocks({0x4A, 0x61, 0x01}));
}

// The elements here are called Group, where the other encoding tests use names starting with
// Struct, and their values reach no block although they are valid. Success with an empty block
// list is therefore a possible result, and callers must look at the success flag to recognise a
// failure.
TEST(EHSSettingSettings, ValuesOutsideAnyStructBelongToNoBlock) {
    CatalogueFolder folder;
    folder
        .defaults(R"(<Phone name="D" sliderpos="a"><Group name="G">
                       <Parm name="PhoneModel" bytes="1" size="2" hexvalue="00,00"/>
                       <Parm name="V" bytes="2" hexvalue="1234"/></Group></Phone>)")
        .file(
            "Ehs_p.xml",
            R"(<Phone name="P" sliderpos="a"><Group name="G"><Parm name="PhoneModel" hexvalue="50,00"/></Group></Phone>)");
    EHSSetting::Settings settings = EHSSetting(folder.path()).getEHSSettings("P");
    EXPECT_TRUE(settings.success);
    EXPECT_TRUE(settings.blocks.empty());
}

}  // namespace
}  // namespace earlink
