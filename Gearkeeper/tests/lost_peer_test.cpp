// The payloads of requests whose answering process went away: one row per peer
// and connection error; every other error as it was.
#include <gtest/gtest.h>

#include "Gearbase/GearbaseError.h"
#include "Gearkeeper/LostPeer.h"
#include "Platform/Xpc/Connection.h"

namespace {

using gearkeeper::Peer;
using platform::archive::ErrorObject;
using platform::archive::toErrorObject;
using platform::xpc::ConnectionError;

// Each row turns a plain ConnectionError into an ErrorObject, passes it through
// withLostPeerPayload for its peer and checks two things on the one result: the error still
// matches the original ConnectionError, and its payload has the row's type and words. An
// interrupted connection has its own payload for each peer, while invalidated and
// serviceUnavailable share one for the device service.
TEST(LostPeerTest, ALostConnectionGetsThePayloadOfItsPeer) {
    struct Case {
        Peer peer;
        ConnectionError error;
        const char* type;
        const char* words;
    };
    const char* unreachable = "The device service cannot be reached; trying again";
    for (const Case& c :
         {Case{Peer::deviceService, ConnectionError::interrupted, "ERROR_SERVICE_STOPPED",
               "The device service stopped; trying again"},
          Case{Peer::deviceService, ConnectionError::invalidated, "ERROR_SERVICE_UNREACHABLE", unreachable},
          Case{Peer::deviceService, ConnectionError::serviceUnavailable, "ERROR_SERVICE_UNREACHABLE", unreachable},
          Case{Peer::helperAgent, ConnectionError::interrupted, "ERROR_HELPER_STOPPED",
               "The helper stopped; trying again"}}) {
        // Two rows share ERROR_SERVICE_UNREACHABLE, so the type alone would not tell which one
        // failed; the error's description does.
        SCOPED_TRACE(std::string(c.type) + " " + toErrorObject(c.error).description());
        ErrorObject error = gearkeeper::withLostPeerPayload(c.peer, toErrorObject(c.error));
        // Still the connection's error, for the code that tests for it.
        EXPECT_TRUE(platform::archive::errorIs(error, c.error));
        // The whole JSON object is compared, so an extra or missing key fails too, and
        // messageParams has to be there as an empty array.
        EXPECT_EQ(
            gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error)),
            (nlohmann::json{
                {"apiErrorType", c.type}, {"apiErrorMessage", c.words}, {"messageParams", nlohmann::json::array()}}));
    }
}

// Three kinds of error must pass through untouched: a connection error that doesn't mean the peer
// is gone, an error that isn't a connection error, and one that already has a payload, whose
// "busy" and parameters must not be replaced.
TEST(LostPeerTest, OtherErrorsAndErrorsWithAPayloadStayAsTheyAre) {
    const std::vector<ErrorObject> unchanged{
        toErrorObject(ConnectionError::messageTooLarge),
        toErrorObject(gearbase::GearbaseError::deviceNotFound),
        gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy", {"a"}),
    };
    for (const auto& error : unchanged) {
        SCOPED_TRACE(error.description());
        // The peer decides which payload a lost connection gets, so both are tried to show that
        // neither changes these errors.
        for (Peer peer : {Peer::deviceService, Peer::helperAgent}) {
            ErrorObject out = gearkeeper::withLostPeerPayload(peer, error);
            EXPECT_EQ(out.domain, error.domain);
            EXPECT_EQ(out.code, error.code);
            EXPECT_EQ(out.userInfo, error.userInfo);
        }
    }
    // The helper's connection says itself when it cannot be reached.
    for (auto error : {ConnectionError::invalidated, ConnectionError::serviceUnavailable})
        EXPECT_TRUE(gearkeeper::withLostPeerPayload(Peer::helperAgent, toErrorObject(error)).userInfo.empty());
}

}  // namespace
