// Holds the manager's port-list mutex (a POSIX mutex) for a scope.
#pragma once

#include <pthread.h>

class PortListGuard {
 public:
  explicit PortListGuard(pthread_mutex_t& m) : mMutex(m) { pthread_mutex_lock(&mMutex); }
  ~PortListGuard() { pthread_mutex_unlock(&mMutex); }
  PortListGuard(const PortListGuard&) = delete;
  PortListGuard& operator=(const PortListGuard&) = delete;

 private:
  pthread_mutex_t& mMutex;
};
