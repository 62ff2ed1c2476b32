/*
 * Checks how clientsOf turns a gateway reply into client entries and how toJSON writes one,
 * without asking a gateway. Replies are filled in memory with devices from one helper, and the
 * results are compared with values spelled out by hand. Naming and trimming are tried one device
 * at a time, order and duplicates with several devices in one reply.
 */
#include "cmd/brevant/clients.h"

#include <gtest/gtest.h>

#include "lib/json_encode.h"

namespace brevant {
namespace {

gateway::commonpb::EndDevice device(std::string peerID, std::string remark, std::string name, std::string model,
                                    bool online = false) {
    gateway::commonpb::EndDevice d;
    d.set_avoid_use_this_peer_id(std::move(peerID));
    d.set_remark_name(std::move(remark));
    d.set_name(std::move(name));
    d.set_model(std::move(model));
    d.set_is_online(online);
    return d;
}

TEST(ClientsOf, NamesAndTrimsEachDeviceAndSkipsThoseWithoutPeerID) {
    struct {
        const char* what;
        gateway::commonpb::EndDevice in;
        // No value here means that the device must be left out of the listing.
        std::optional<clientInfo> out;
    } cases[] = {
        {"remark name first", device("p1", " Mine ", "NAS", "X1", true), clientInfo{"p1", "Mine", "X1", true}},
        {"blank remark: the name", device("p2", " \t", " NAS ", "X1"), clientInfo{"p2", "NAS", "X1", false}},
        {"no names: the model, kept as received", device("p3", "", "", " X1 "), clientInfo{"p3", "X1", " X1 "}},
        {"nothing usable", device("p4", " ", "\u3000", "  "), clientInfo{"p4", std::string(unnamedClient), "  "}},
        {"all empty", device("p5", "", "", ""), clientInfo{"p5", std::string(unnamedClient), ""}},
        {"peer ID trimmed", device(" \tp6\n", "", "TV", ""), clientInfo{"p6", "TV", ""}},
        {"blank peer ID", device(" \t ", "Mine", "NAS", "X1"), std::nullopt},
        {"empty peer ID", device("", "Mine", "NAS", "X1"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh reply for each case, so a device that is skipped shows as an empty list.
        gateway::commonpb::ListEndDeviceReply reply;
        *reply.add_devices() = c.in;
        auto clients = clientsOf(reply);
        if (!c.out) {
            EXPECT_TRUE(clients.empty()) << c.what;
            continue;
        }
        // An assertion that stops the test, because the lines below read clients[0].
        ASSERT_EQ(clients.size(), 1u) << c.what;
        EXPECT_EQ(clients[0].PeerID, c.out->PeerID) << c.what;
        EXPECT_EQ(clients[0].Name, c.out->Name) << c.what;
        EXPECT_EQ(clients[0].Model, c.out->Model) << c.what;
        EXPECT_EQ(clients[0].Online, c.out->Online) << c.what;
    }
}

TEST(ClientsOf, KeepsTheGatewaysOrderAndDuplicates) {
    gateway::commonpb::ListEndDeviceReply reply;
    // The blank ID is dropped and the second "b" stays, so four devices give three entries.
    for (auto* peer : {"b", "a", " ", "b"}) *reply.add_devices() = device(peer, "", peer, "");
    std::vector<std::string> peers;
    for (const auto& c : clientsOf(reply)) peers.push_back(c.PeerID);
    EXPECT_EQ(peers, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(clientsOf({}).empty());
}

TEST(ClientInfoJSON, HasItsKeysInFieldOrder) {
    EXPECT_EQ(lib::json::marshal(toJSON(clientInfo{"p1", "NAS <1>", "", true})),
              R"({"peer_id":"p1","name":"NAS \u003c1\u003e","model":"","online":true})");
}

}  // namespace
}  // namespace brevant
