// Compiled by the tests Build.GuardedState* with Clang's -Wthread-safety as an error:
// the locked use must compile, the unlocked one (UNGUARDED_READ) must not.
#include "foundation/Mutex.hpp"

class Counter {
public:
    void increment() {
        corvagate::MutexLock lock(mutex_);
        ++count_;
    }
#ifdef UNGUARDED_READ
    int unguardedRead() const { return count_; }
#endif

private:
    mutable corvagate::Mutex mutex_;
    int count_ CG_GUARDED_BY(mutex_) = 0;
};

int main() {
    Counter counter;
    counter.increment();
}
