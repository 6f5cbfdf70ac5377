// Fuzzes loading the desk-phone catalogue. The first byte picks which file the
// rest becomes: even, a desk-phone file beside a fixed defaults file; odd, the
// defaults file beside a fixed desk-phone file. The catalogue is built and every
// listed phone, plus the phone named "F", is encoded.
#include "Earlink/Support/EHSSetting.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const char* kDefaults = R"(<Phone name="D" sliderpos="a" desc="d">
  <StructA name="A"><Parm name="PhoneModel" bytes="1" size="3" hexvalue="00,00,00"/>
    <Parm name="W" bytes="2" hexvalue="1234"/><Parm name="L" bytes="4" size="2" hexvalue="1,2" desc="x"/></StructA>
  <StructB name="B"><Parm name="B" bytes="1" hexvalue="7F"/></StructB>
</Phone>)";

const char* kPhone = R"(<Phone name="F" sliderpos="f"><StructA name="A">
  <Parm name="PhoneModel" hexvalue="46,31,00"/><Parm name="W" hexvalue="ABCD"/></StructA></Phone>)";

struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "earlink-ehs-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void write(const fs::path& file, const char* data, std::size_t size) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    const fs::path defaults = folder.path / earlink::EHSSetting::kDefaultsFileName;
    const fs::path phone = folder.path / "Ehs_Fuzz.xml";
    const char* rest = size > 0 ? reinterpret_cast<const char*>(data) + 1 : "";
    const std::size_t restSize = size > 0 ? size - 1 : 0;
    if (size > 0 && (data[0] & 1)) {
        write(defaults, rest, restSize);
        write(phone, kPhone, std::char_traits<char>::length(kPhone));
    } else {
        write(defaults, kDefaults, std::char_traits<char>::length(kDefaults));
        write(phone, rest, restSize);
    }

    earlink::EHSSetting catalogue(folder.path);
    for (const std::string& name : catalogue.getPhoneNames()) {
        catalogue.getEHSSettings(name);
        if (auto model = catalogue.getPhoneModelFromName(name)) catalogue.getSliderPositionFromModel(*model);
    }
    catalogue.getEHSSettings("F");
    (void)catalogue.toString();
    return 0;
}
