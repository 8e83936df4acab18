// mqclient_holder <port> <identity>: connects to 127.0.0.1:<port>, prints "ready"
// once connected, then waits to be killed.
#include "common/mqclient/mqclient.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    nv::common::mqclient::MqClient client(argv[2]);
    client.SetBroker("127.0.0.1", std::atoi(argv[1]));
    auto event = client.ConnectChan().PopFor(std::chrono::seconds(10));
    if (!event || *event != nv::common::mqclient::kEventConnect) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
