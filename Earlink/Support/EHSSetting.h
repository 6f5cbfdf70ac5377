// The EHS desk-phone catalogue.
//
// A headset base connected to a desk phone through an EHS adapter needs a block
// of parameters that fits the phone, and the adapter a slider position. The
// catalogue reads them from the XML files of the "EHSSettings" resource folder:
// "Ehs_DefineAndDefault.xml" (every parameter with its width and default value)
// and one file per desk phone (the values that differ). Files whose name begins
// with "Ehs_Test_" are never used.
//
// A catalogue reads the folder when it is created and again for every request
// for byte blocks; nothing is cached. Users create one per request and use it on
// their own thread.
#pragma once

#include "Earlink/Support/LoggerWrapper.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace earlink {

class EHSSetting {
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr const char* kDefaultsFileName = "Ehs_DefineAndDefault.xml";
    static constexpr const char* kTestFilePrefix = "Ehs_Test_";
    // Catalogue files are small; anything larger is refused like a broken file.
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

    struct Phone {
        std::string name;            // as users see it, 1 to 50 characters
        std::string model;           // upper-case hex, the model's bytes one after the other
        std::string sliderPosition;  // one upper-case character
        bool operator==(const Phone&) const = default;
    };

    class PhoneList {
    public:
        // The checks a phone must pass before it is appended: name and slider
        // lengths, and no phone listed yet with the same model or name.
        bool canAddPhone(const std::string& model, const std::string& name, const std::string& sliderPosition) const;
        // Names beginning "Generic" first, each group in ascending order.
        std::vector<std::string> getSortedPhoneNames() const;

        LoggerWrapper logger{"EHSSetting"};
        std::vector<Phone> phones;
    };

    // Collects the value of `lookupAttribute` of the "Parm" named "PhoneModel"
    // (the last one wins).
    class PhoneModelParamParserDelegate {
    public:
        explicit PhoneModelParamParserDelegate(std::string lookupAttribute)
            : lookupAttribute(std::move(lookupAttribute)) {}
        void didStartElement(const pugi::xml_node& element);

        std::string lookupAttribute;
        std::string resultStringValue;
    };

    // Encodes every complete "Parm" into byte blocks, one block per element
    // whose name begins with "Struct".
    class ParamParserDelegate {
    public:
        void didStartElement(const pugi::xml_node& element);
        void didEndElement(const pugi::xml_node& element);
        // Appends `value` (hex text) as `bytes` bytes, least significant first.
        bool appendValue(const std::string& value, std::uint64_t bytes, const std::string& name);

        std::vector<Bytes> settingsDataArray;
        Bytes settingsData;
        bool parseResult = true;
        LoggerWrapper logger{"EHSSetting"};
    };

    struct Settings {
        bool success = false;
        std::vector<Bytes> blocks;
    };

    static std::filesystem::path defaultSettingsFolder();

    // Reads the catalogue in `settingsFolder`. Never fails: problems are logged
    // and leave a smaller catalogue.
    explicit EHSSetting(std::filesystem::path settingsFolder = defaultSettingsFolder());
    virtual ~EHSSetting() = default;
    EHSSetting(const EHSSetting&) = delete;
    EHSSetting& operator=(const EHSSetting&) = delete;

    // The byte blocks of the named phone: its file merged into the defaults.
    // {false, {}} when the phone or the defaults cannot be read or merged, or a
    // value cannot be encoded.
    virtual Settings getEHSSettings(const std::string& phoneName);
    // Look-ups by model compare with the model text in upper case; look-ups by
    // name compare exactly.
    virtual std::optional<std::string> getPhoneNameFromModel(const std::string& model) const;
    virtual std::vector<std::string> getPhoneNames() const;
    virtual std::optional<std::string> getPhoneModelFromName(const std::string& name) const;
    virtual std::optional<std::string> getSliderPositionFromModel(const std::string& model) const;
    virtual std::optional<std::string> getSliderPositionFromName(const std::string& name) const;
    // "name, slider, model\n" per phone in the order of getPhoneNames().
    virtual std::string toString() const;

    std::int64_t phoneModelSize() const { return phoneModelSize_; }
    const PhoneList& phoneList() const { return phoneList_; }

protected:
    virtual std::int64_t readPhoneModelSize();
    virtual std::optional<std::string> getPhoneModelFromXMLData(std::string_view xmlData);
    virtual void generatePhoneList();
    virtual std::optional<std::filesystem::path> getPhoneFileURL(const std::string& phoneName);
    virtual bool mergeRootElement(pugi::xml_document& from, pugi::xml_document& to);
    virtual bool mergeParms(pugi::xml_document& from, pugi::xml_document& to);
    virtual bool mergeParm(const pugi::xml_node& parm, pugi::xml_document& to);
    virtual bool mergeParmAttributes(const pugi::xml_node& from, pugi::xml_node to);
    virtual std::unique_ptr<pugi::xml_document> getMergedXMLDocument(const std::string& phoneName);

    LoggerWrapper logger_{"EHSSetting"};
    std::filesystem::path settingsFolder_;
    std::optional<std::filesystem::path> defaultXMLFileURL_;
    std::int64_t phoneModelSize_ = 0;
    PhoneList phoneList_;

private:
    std::optional<std::vector<std::filesystem::path>> listXMLFiles() const;
    const Phone* findByModel(const std::string& model) const;
    const Phone* findByName(const std::string& name) const;
};

}  // namespace earlink
