// Label registration on a board short of memory.  This program replaces the
// global allocation functions so that one allocation of the test's own
// thread can be made to fail: the daemon's other threads are never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ManagerHarness.h"

namespace {

// Allocations of this thread still to succeed before one fails; -1: none
// fails.
thread_local long tAllocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
  if (tAllocationsBeforeFailure >= 0 && tAllocationsBeforeFailure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Labels = std::vector<std::string>;

// A failed registration leaves the labels that were in force (here those
// that the manager registered when it was built), says so in one line and
// never throws; the next registration that finds memory registers them all.
// Every allocation of a registration is made to fail in turn, in steps.
TEST(RegistryMemory, ARegistrationThatRunsOutOfMemoryKeepsTheLabelsInForce) {
  ManagerHarness h;
  constexpr int kRules = 200;
  std::string rules;
  Labels inputs, outputs;
  for (int i = 0; i < kRules; ++i) {
    inputs.push_back("In" + std::to_string(i));
    outputs.push_back("Out" + std::to_string(i));
    rules += "<connection><trigger><detail io_label=\"" + inputs.back() + "\"/><detail io_label=\"Shared\"/></trigger>"
             "<action><detail io_label=\"" + outputs.back() + "\"/></action></connection>\n";
  }
  inputs.insert(inputs.begin() + 1, "Shared");
  h.make(rulesDoc(rules));

  int failures = 0;
  for (long n = 0;; n += 41) {
    LogCapture log(log4cpp::Priority::INFO);
    tAllocationsBeforeFailure = n;
    bool registered = false;
    EXPECT_NO_THROW(registered = h.m->registerRuleLabels()) << "allocation " << n;
    const bool failed = tAllocationsBeforeFailure < 0;  // the armed allocation came
    tAllocationsBeforeFailure = -1;
    if (!failed) {
      EXPECT_TRUE(registered);
      break;
    }
    ++failures;
    EXPECT_FALSE(registered) << "allocation " << n;
    EXPECT_EQ(log.count("Label registration: out of memory"), 1u) << "allocation " << n;
    EXPECT_EQ(log.messages().size(), 1u) << "allocation " << n;
    const size_t before = h.fake.queries().size();
    h.m->update_lists();
    auto q = h.fake.queries();
    ASSERT_EQ(q.size(), before + 2);
    EXPECT_EQ(q[before], inputs) << "allocation " << n;
    EXPECT_EQ(q[before + 1], outputs) << "allocation " << n;
  }
  EXPECT_GT(failures, 10);
  h.m->update_lists();
  auto q = h.fake.queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], inputs);
  EXPECT_EQ(q[q.size() - 1], outputs);
}

}  // namespace
