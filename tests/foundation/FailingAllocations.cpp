// The global allocation functions of the foundation tests, failing on a thread while a
// FailingAllocations lives there.
#include "FailingAllocations.h"

#include <cstdlib>
#include <new>

// The whole family is replaced together, so that every block is freed by the
// function that matches the one that allocated it.
namespace {

thread_local bool t_failing = false;

void* Allocate(std::size_t size)
{
    if (t_failing)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept { return t_failing ? nullptr : std::malloc(size ? size : 1); }

}   // namespace

FailingAllocations::FailingAllocations() { t_failing = true; }
FailingAllocations::~FailingAllocations() { t_failing = false; }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
