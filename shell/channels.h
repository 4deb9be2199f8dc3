// Arguments and credentials of the launcher's gRPC channels.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>

// The arguments every channel is created with: keepalive pings every 30 s, also without calls,
// 10 s to answer, and no limit on pings without data.
grpc::ChannelArguments MakeChannelArguments();

// TLS credentials that trust only the root certificate of the settings (platform/settings.h).
// A fresh object for every call.
std::shared_ptr<grpc::ChannelCredentials> MakeChannelCredentials();
