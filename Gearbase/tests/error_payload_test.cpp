/*
 * Exercises the error payloads, hex text and firmware bookmarks that Gearbase builds on the
 * platform layer. Payload tests build ErrorObject values or bridge enum cases into them, then pass
 * them to gearbaseErrorPayloadOrDefault, which returns the error's own user information when it
 * holds "apiErrorType" and a default payload otherwise. The bookmark tests use a real file in a
 * fresh temporary directory and turn thrown platform exceptions back into ErrorObject values, so
 * that domain and case can be compared.
 */
#include "Gearbase/FWUBookmarks.h"
#include "Gearbase/GearbaseError.h"
#include "Gearbase/Hex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/Bookmarks/Bookmarks.h"

namespace gearbase {
namespace {

using platform::archive::ErrorObject;
using platform::archive::UserInfo;

// The texts cannot be derived from the case names: commandUnsuccessfull maps to
// "ERROR_COMMAND_UNSUCCESSFUL" and invalidSettings to the singular "ERROR_INVALID_SETTING". Each
// pair therefore has to be pinned by hand.
TEST(GearbaseError, TypeTextsAndCodes) {
    const std::vector<std::pair<GearbaseError, std::string_view>> rows = {
        {GearbaseError::unknown, "ERROR_UNKNOWN"},
        {GearbaseError::deviceNotFound, "ERROR_DEVICE_NOT_FOUND"},
        {GearbaseError::invalidSettings, "ERROR_INVALID_SETTING"},
        {GearbaseError::commandUnsuccessfull, "ERROR_COMMAND_UNSUCCESSFUL"},
        {GearbaseError::fwuVerificationMissingSignatureFile, "ERROR_FWU_MISSING_SIGNATURE_FILE"},
        {GearbaseError::ehsPhoneModelNotFound, "ERROR_EHS_PHONEMODEL_NOT_FOUND"},
        {GearbaseError::vpLCIDNotFound, "ERROR_VP_LCID_NOT_FOUND"},
        {GearbaseError::updateServerError, "ERROR_UPDATE_SERVER"},
    };
    for (auto [error, text] : rows) EXPECT_EQ(typeFromError(error), text);
    EXPECT_EQ(GearbaseErrorText::deviceNotFound, "ERROR_DEVICE_NOT_FOUND");
    EXPECT_EQ(GearbaseErrorText::type, "apiErrorType");
    EXPECT_EQ(GearbaseErrorText::developerMessage, "apiErrorMessage");
    EXPECT_EQ(GearbaseErrorText::parameters, "messageParams");
    EXPECT_EQ(caseName(GearbaseError::vpLanguageNotFound), "vpLanguageNotFound");
    // The raw enum value matters because withPayload uses it as the error code; updateServerError
    // gives 25 there too.
    EXPECT_EQ(static_cast<int64_t>(GearbaseError::updateServerError), 25);
}

TEST(GearbaseError, WithPayload) {
    auto e = withPayload(GearbaseError::deviceNotFound, "no device with that key", {"ABCDEFGHIJ"});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.domain, "Gearbase.GearbaseError");
    // Comparing the whole map also catches an unexpected extra key. The parameters are a JSON
    // array even when there is just one.
    EXPECT_EQ(e.userInfo, (UserInfo{{"apiErrorType", "ERROR_DEVICE_NOT_FOUND"},
                                    {"apiErrorMessage", "no device with that key"},
                                    {"messageParams", nlohmann::json::array({"ABCDEFGHIJ"})}}));
    auto unknown = withPayload(GearbaseError::unknown, "", {});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.userInfo.at("apiErrorType"), "ERROR_UNKNOWN");
    auto server = withPayload(GearbaseError::updateServerError, "m", {"a", "b"});
    EXPECT_EQ(server.code, 25);
    EXPECT_EQ(server.userInfo.at("apiErrorType"), "ERROR_UPDATE_SERVER");
    // This error already carries "apiErrorType", so its payload comes back unchanged instead of
    // being replaced by the default.
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(server), server.userInfo);
}

TEST(GearbaseError, PayloadOrDefault) {
    const UserInfo expectedDefault{
        {"apiErrorType", "ERROR_UNKNOWN"}, {"apiErrorMessage", ""}, {"messageParams", nlohmann::json::array()}};
    EXPECT_EQ(defaultPayload(), expectedDefault);

    // A bare case bridged to a platform error.
    auto bare = platform::archive::toErrorObject(GearbaseError::deviceBusy);
    // Bridging a case without withPayload keeps its code and domain but adds no user information.
    // The payload then falls back to "ERROR_UNKNOWN", so deviceBusy can no longer be told from the
    // payload alone.
    EXPECT_EQ(bare.code, 4);
    EXPECT_EQ(bare.domain, "Gearbase.GearbaseError");
    EXPECT_TRUE(bare.userInfo.empty());
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(bare), expectedDefault);
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(GearbaseError::deviceBusy), expectedDefault);
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(FWUBookmarksError::isStale), expectedDefault);
    // A platform error keeps its reason as the default payload's message.
    auto withReason = expectedDefault;
    // The wording of a system error differs between platforms, so the expected text is asked for
    // at run time instead of being written out.
    withReason["apiErrorMessage"] = std::make_error_code(std::errc::no_space_on_device).message();
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(std::make_error_code(std::errc::no_space_on_device)), withReason);
    ErrorObject emptyReason("Other.Domain", 9, {{"description", ""}});
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(emptyReason), expectedDefault);
    // A description that is not a string is ignored rather than converted: 5 leaves the message
    // empty, just as a missing description does.
    ErrorObject oddReason("Other.Domain", 9, {{"description", 5}});
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(oddReason), expectedDefault);

    // "apiErrorType" of any kind: the whole user information, other keys included.
    ErrorObject withType("Other.Domain", 9, {{"apiErrorType", 3}, {"extra", "x"}});
    // Presence of the key decides, not its value: the number 3 is enough to return the map as it
    // stands.
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(withType), withType.userInfo);
    ErrorObject withoutType("Other.Domain", 9, {{"extra", "x"}});
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(withoutType), expectedDefault);

    // The keys come out in alphabetical order, which lets the serialized text be compared exactly.
    EXPECT_EQ(payloadJSON(defaultPayload()).dump(),
              R"({"apiErrorMessage":"","apiErrorType":"ERROR_UNKNOWN","messageParams":[]})");
}

TEST(GearbaseError, DefaultPayloadIsBuiltOnceAcrossThreads) {
    std::vector<const UserInfo*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop goes on changing it while threads run.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &defaultPayload(); });
    for (auto& t : threads) t.join();
    // Equal addresses show that all eight threads were given one shared object, not equal copies.
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(GearbaseError, PayloadSurvivesArchiving) {
    auto e = withPayload(GearbaseError::fwuStart, "could not start", {"a", "b"});
    auto back = platform::archive::unarchivedObject<ErrorObject>(platform::archive::archivedData(e));
    // Fatal on failure, since the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->domain, "Gearbase.GearbaseError");
    EXPECT_EQ(back->code, 11);
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(*back), e.userInfo);
}

TEST(FWUBookmarksError, Bridging) {
    auto stale = platform::archive::toErrorObject(FWUBookmarksError::isStale);
    EXPECT_EQ(stale.domain, "Gearbase.FWUBookmarksError");
    // Code 0 here is isStale, while 0 in the GearbaseError domain is unknown, so a code means
    // nothing without its domain.
    EXPECT_EQ(stale.code, 0);
    EXPECT_TRUE(stale.userInfo.empty());
    EXPECT_EQ(platform::archive::toErrorObject(FWUBookmarksError::unableToStartAccessing).code, 1);
}

TEST(Hex, Renderings) {
    EXPECT_EQ(hexDescription(std::vector<uint8_t>{}), "");
    EXPECT_EQ(hexDescriptionNoSpaces(std::vector<uint8_t>{}), "");
    // The two forms differ in case as well as spacing. Each byte takes two digits, so 10 becomes
    // 0A and 171 (10 * 16 + 11) becomes AB.
    EXPECT_EQ(hexDescription(std::vector<uint8_t>{10, 171}), "0A AB");
    EXPECT_EQ(hexDescriptionNoSpaces(std::vector<uint8_t>{10, 171}), "0aab");
    EXPECT_EQ(hexDescription(std::vector<uint8_t>{0}), "00");
    const uint8_t ipui[] = {1, 42, 255, 0, 155};
    EXPECT_EQ(hexDescription(ipui, sizeof ipui), "01 2A FF 00 9B");
    EXPECT_EQ(hexDescriptionNoSpaces(ipui, sizeof ipui), "012aff009b");
    // A null pointer is accepted when the length is zero.
    EXPECT_EQ(hexDescription(nullptr, 0), "");
}

class FWUBookmarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable string;
        // afterwards templ holds the real directory name.
        std::string templ = (std::filesystem::temp_directory_path() / "fwu-bookmarks-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / "firmware.bin").string();
        // The temporary stream closes at the end of the statement, so the content is written out
        // before a test makes a bookmark of the file.
        std::ofstream(path_) << "firmware";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs f and returns the error it threw. If nothing is thrown, the test is marked failed and a
    // default ErrorObject lets the caller carry on; exceptions of other types are not caught here.
    template <class F>
    ErrorObject thrown(F f) {
        try {
            f();
        } catch (const platform::archive::ErrorException& e) {
            return e.error();
        }
        ADD_FAILURE() << "nothing thrown";
        return {};
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(FWUBookmarksTest, StartAndStopAccess) {
    auto data = bookmark(path_);
    auto path = startBookmarkAccess(data);
    EXPECT_EQ(path, path_);
    // A successful start leaves one access open on the path, which stays counted until the
    // matching stop.
    EXPECT_EQ(platform::bookmarks::accessCount(path), 1);
    stopBookmarkAccess(path);
    EXPECT_EQ(platform::bookmarks::accessCount(path), 0);
}

TEST_F(FWUBookmarksTest, StaleBookmarkThrowsIsStaleEvenWhenTheFileExists) {
    auto data = bookmark(path_);
    auto replacement = (dir_ / "new.bin").string();
    std::ofstream(replacement) << "other";
    // Renaming puts a different file at the bookmarked path, so the path still exists but no
    // longer leads to the file the bookmark was made from.
    std::filesystem::rename(replacement, path_);
    ASSERT_TRUE(std::filesystem::exists(path_));
    auto e = thrown([&] { startBookmarkAccess(data); });
    EXPECT_TRUE(platform::archive::errorIs(e, FWUBookmarksError::isStale));
    // A failed start must leave no access open, because the caller receives no path to stop it
    // with.
    EXPECT_EQ(platform::bookmarks::accessCount(path_), 0);
}

// Covers a file missing when the bookmark is made, a file deleted afterwards, and bytes that are
// no bookmark. All three keep the platform's domain instead of becoming FWUBookmarksError.
TEST_F(FWUBookmarksTest, PlatformErrorsPassThrough) {
    auto missing = thrown([&] { bookmark((dir_ / "missing.bin").string()); });
    EXPECT_EQ(missing.domain, "Platform.BookmarkError");
    auto data = bookmark(path_);
    std::filesystem::remove(path_);
    auto gone = thrown([&] { startBookmarkAccess(data); });
    EXPECT_EQ(gone.domain, "Platform.BookmarkError");
    auto garbage = thrown([&] { startBookmarkAccess({1, 2, 3}); });
    EXPECT_EQ(garbage.domain, "Platform.BookmarkError");
    EXPECT_EQ(gearbaseErrorPayloadOrDefault(garbage).at("apiErrorType"), "ERROR_UNKNOWN");
}

}  // namespace
}  // namespace gearbase
