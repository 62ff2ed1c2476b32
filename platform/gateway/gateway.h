// The connection to the platform's API gateway: one gRPC connection with a
// client of each of the gateway's services on it. The service lists a user's
// client devices through it, and calls nothing else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <memory>

#include "lib/context.h"
#include "lib/error.h"
#include "platform/gateway/common_services.grpc.pb.h"
#include "platform/gateway/credentials.h"
#include "platform/gateway/end_device.grpc.pb.h"
#include "platform/gateway/sys_services.grpc.pb.h"

namespace gateway {

namespace commonpb = cloud::zorvane::apis::common;
namespace syspb = cloud::zorvane::apis::sys;

// Where the platform puts the gateway's socket and the application's
// certificates (under BREVANT_PLATFORM_ROOT when that is set).
inline constexpr const char* rootCertFile = "/zvnapp/run/certs/box.crt";
inline constexpr const char* clientCertFile = "/zvnapp/run/certs/app.crt";
inline constexpr const char* clientKeyFile = "/zvnapp/run/certs/app.key";
inline constexpr const char* gatewaySocket = "/zvnapp/run/sys/zvn-apis.socket";
// Names another gateway, reached without transport security.
inline constexpr const char* addressVariable = "ZVNAPP_API_GATEWAY_ADDRESS";

// The client of EndDeviceService.
struct endDeviceClient {
    std::unique_ptr<commonpb::EndDeviceService::Stub> stub;

    // The user's client devices, bounded by ctx (its deadline and its
    // cancellation). A failed call gives the call's error.
    boost::asio::awaitable<lib::Result<commonpb::ListEndDeviceReply>> ListEndDevices(
        lib::Context ctx, commonpb::ListEndDeviceRequest req) const;
};

// Made for one use and closed after it; dropping it closes it too.
struct APIGateway {
    std::shared_ptr<grpc::Channel> conn;
    credOption cred;
    std::unique_ptr<commonpb::BoxService::Stub> Box;
    std::unique_ptr<commonpb::UserManager::Stub> Users;
    endDeviceClient Devices;
    std::unique_ptr<commonpb::PermissionManager::Stub> Permisions;
    std::unique_ptr<commonpb::PeripheralDeviceService::Stub> PeripheralDevice;
    std::unique_ptr<commonpb::ISCSIService::Stub> ISCSIService;
    std::unique_ptr<commonpb::FileTransferService::Stub> FileTransfer;
    std::unique_ptr<syspb::PackageManager::Stub> PkgManager;
    std::unique_ptr<syspb::AccessControlerService::Stub> AccessControler;
    std::unique_ptr<syspb::BtrfsUtil::Stub> Btrfs;
    std::unique_ptr<syspb::DirMonitor::Stub> DirMonitor;
    std::unique_ptr<commonpb::MessageService::Stub> Message;
    std::unique_ptr<syspb::TvOS::Stub> TvOS;
    std::unique_ptr<syspb::VersionInfoService::Stub> Version;

    // Drops the connection and every client on it. (A gRPC channel closes
    // when its last holder lets go; closing cannot fail.)
    void Close();
};

// Reads the platform's certificate files (also when another gateway is named)
// and dials the gateway; ctx bounds the dial.
boost::asio::awaitable<lib::Result<APIGateway>> NewAPIGateway(lib::Context ctx);

// A connection to the gateway named by ZVNAPP_API_GATEWAY_ADDRESS without
// transport security, or else to the platform's socket with the credentials.
// It waits until the connection is ready or ctx ends, and then fails with
// ctx's error; failed attempts in between are retried.
boost::asio::awaitable<lib::Result<std::shared_ptr<grpc::Channel>>> dialConn(lib::Context ctx, credOption option);

}  // namespace gateway
