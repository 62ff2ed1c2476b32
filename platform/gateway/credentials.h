// The transport security of the gateway connection: the application's client
// certificate, and the platform's root certificates as the only trusted roots.
#pragma once

#include <grpcpp/security/credentials.h>
#include <memory>
#include <string>

#include "lib/error.h"

namespace gateway {

// The dial option that carries the TLS credentials of the gateway connection.
using credOption = std::shared_ptr<grpc::ChannelCredentials>;

// TLS credentials that present the client certificate (certFile, keyFile;
// PEM) and trust only the certificates of rootFile. The gateway's chain is
// verified against them; the gateway is reached over a local socket and has
// no host name, so no name is matched. A root file without a certificate is
// an error.
lib::Result<credOption> BuildClientCredOption(const std::string& rootFile, const std::string& keyFile,
                                              const std::string& certFile);

}  // namespace gateway
