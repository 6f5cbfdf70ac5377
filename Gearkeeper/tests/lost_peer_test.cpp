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

TEST(LostPeerTest, AnInterruptedConnectionGetsThePayloadOfItsPeer) {
    struct Case {
        Peer peer;
        const char* type;
        const char* words;
    };
    for (const Case& c :
         {Case{Peer::deviceService, "ERROR_SERVICE_STOPPED", "The device service stopped; trying again"},
          Case{Peer::helperAgent, "ERROR_HELPER_STOPPED", "The helper stopped; trying again"}}) {
        SCOPED_TRACE(c.type);
        ErrorObject error = gearkeeper::withLostPeerPayload(c.peer, toErrorObject(ConnectionError::interrupted));
        // Still the connection's error, for the code that tests for it.
        EXPECT_TRUE(platform::archive::errorIs(error, ConnectionError::interrupted));
        EXPECT_EQ(
            gearbase::payloadJSON(gearbase::gearbaseErrorPayloadOrDefault(error)),
            (nlohmann::json{
                {"apiErrorType", c.type}, {"apiErrorMessage", c.words}, {"messageParams", nlohmann::json::array()}}));
    }
}

TEST(LostPeerTest, OtherErrorsAndErrorsWithAPayloadStayAsTheyAre) {
    const std::vector<ErrorObject> unchanged{
        toErrorObject(ConnectionError::messageTooLarge),
        toErrorObject(ConnectionError::invalidated),
        toErrorObject(gearbase::GearbaseError::deviceNotFound),
        gearbase::withPayload(gearbase::GearbaseError::deviceBusy, "busy", {"a"}),
    };
    for (const auto& error : unchanged) {
        SCOPED_TRACE(error.description());
        for (Peer peer : {Peer::deviceService, Peer::helperAgent}) {
            ErrorObject out = gearkeeper::withLostPeerPayload(peer, error);
            EXPECT_EQ(out.domain, error.domain);
            EXPECT_EQ(out.code, error.code);
            EXPECT_EQ(out.userInfo, error.userInfo);
        }
    }
}

}  // namespace
