// Cloudkeeper's firmware file downloads: the web page's three requests, answered
// by the download table (Cloudkeeper/FirmwareDownloads.h).
#include "Cloudkeeper/Cloudkeeper.h"

namespace cloudkeeper {

// The one-argument overload builds the instance first and the download table is attached to it
// afterwards. The methods below go through that pointer without a null check, so it has to be set
// before the first of them is called.
std::shared_ptr<Cloudkeeper> Cloudkeeper::create(Options options, FirmwareDownloads::Options downloads) {
    auto instance = create(std::move(options));
    instance->firmwareDownloads_ = std::make_unique<FirmwareDownloads>(std::move(downloads));
    return instance;
}

// Gives a copy taken under the table's lock, so stages and percentages in it stand still while the
// transfers go on.
std::map<std::string, FirmwareDownloading> Cloudkeeper::firmwareDownloadings() const {
    return firmwareDownloads_->firmwareDownloadings();
}

nlohmann::json Cloudkeeper::downloadFirmwareFrom(std::string_view link) {
    return firmwareDownloads_->downloadFirmwareFrom(link);
}

nlohmann::json Cloudkeeper::firmwareDownloadingStateFor(std::string_view link) {
    return firmwareDownloads_->firmwareDownloadingStateFor(link);
}

nlohmann::json Cloudkeeper::cancelFirmwareDownloadingFrom(std::string_view linkOrPath) {
    return firmwareDownloads_->cancelFirmwareDownloadingFrom(linkOrPath);
}

}  // namespace cloudkeeper
