/*
 * Builds what a gRPC channel is created with: fixed keepalive arguments, and TLS credentials whose
 * root certificates are read from the platform settings on each call. Neither function keeps
 * state.
 */
#include "shell/channels.h"

#include "platform/settings.h"

grpc::ChannelArguments MakeChannelArguments() {
  grpc::ChannelArguments arguments;
  arguments.SetInt("grpc.keepalive_time_ms", 30000);
  arguments.SetInt("grpc.keepalive_timeout_ms", 10000);
  arguments.SetInt("grpc.keepalive_permit_without_calls", 1);
  arguments.SetInt("grpc.http2.max_pings_without_data", 0);
  return arguments;
}

std::shared_ptr<grpc::ChannelCredentials> MakeChannelCredentials() {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = platform::TrustedRootCertificates();
  return grpc::SslCredentials(options);
}
