// What one wake of a sleeping thread costs on this machine, with nothing of
// ours in it: a thread sleeps in poll() for PERIOD ms, wakes, sends one
// 60-byte message over loopback TCP (to a reader thread, as a level goes to
// the broker) and sleeps again, N times. Prints that thread's CPU per wake
// and per minute at five wakes a second. It is the floor of any client that
// sends a message five times a second from a thread of its own, and the
// reason the room's station publishing is measured against it.
//
//   bench_wake_floor [PERIOD_MS [N]]      default 200 ms, 150 wakes

#include "BenchTiming.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const int periodMs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int wakes = argc > 2 ? std::atoi(argv[2]) : 150;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 || ::listen(listener, 1) != 0) {
        std::perror("bench_wake_floor: listen");
        return 1;
    }
    std::thread reader([listener] {
        const int s = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (s >= 0 && ::read(s, buffer, sizeof buffer) > 0) {
        }
    });
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("bench_wake_floor: connect");
        return 1;
    }
    const char message[60] = {};
    const double start = Bench::threadCpuSeconds();
    for (int i = 0; i < wakes; ++i) {
        ::poll(nullptr, 0, periodMs);
        if (::send(sender, message, sizeof message, 0) != ssize_t(sizeof message)) {
            std::perror("bench_wake_floor: send");
            return 1;
        }
    }
    const double perWake = (Bench::threadCpuSeconds() - start) / wakes;
    ::close(sender);
    reader.join();
    std::printf("wake_period_ms %d\nwakes %d\ncpu_us_per_wake %.1f\ncpu_s_per_minute_at_5_hz %.4f\n", periodMs, wakes,
                perWake * 1e6, perWake * 300);
    return 0;
}
