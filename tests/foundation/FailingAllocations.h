#pragma once
// While an object of this class lives, every operator new of the creating thread
// fails with std::bad_alloc (the nothrow forms return null), as when memory runs out.
// The test program replaces the global allocation functions for this.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};
