// A deliberate data race, kept out of the test suite: two threads bump one plain
// counter without a lock. ./test --tsan runs it first and expects ThreadSanitizer
// to report the race; if it stays silent the TSan run would prove nothing, and the
// run fails.
#include <cstdio>
#include <latch>
#include <thread>

int main() {
    int counter = 0;      // shared with no lock: the race
    std::latch start(2);  // both threads write after it, so neither write orders the other
    auto bump = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < 1000; ++i) ++counter;
    };
    std::thread a(bump);
    std::thread b(bump);
    a.join();
    b.join();
    std::printf("counter %d\n", counter);
    return 0;
}
