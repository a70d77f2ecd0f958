// The GSM handler thread as the manager runs it: its start, its stop, the
// link it talks to the modem through, and its wait for work.
#include "GSMIOmanager.h"

#include <cstring>

#include "gsmLink.h"

namespace {
constexpr std::chrono::milliseconds kReloadOnItsWayBound(2000);
}  // namespace

void GSMIOmanager::setActiveLink(cGsmLink* link) {
  MutexLock l(mLinkLock);
  mActiveLink = link;
}

void GSMIOmanager::startGsmHandler() {
  if (mGsmThreadStarted) return;
  int rc = pthread_create(&mGsm_handler_thread, nullptr, &create_gsm_handler, this);
  if (rc != 0) {
    error("Could not start the GSM handler thread: %s", std::strerror(rc));
    return;
  }
  mGsmThreadStarted = true;
}

void GSMIOmanager::stopGsm() {
  {
    MutexLock l(mWorkMutex);
    mGsmStop = true;
  }
  mWorkCv.notify_all();
  // Whatever the modem is doing ends now, not after its time-out.
  {
    MutexLock l(mLinkLock);
    if (mActiveLink != nullptr) mActiveLink->abort();
  }
  if (mGsmThreadStarted) {
    pthread_join(mGsm_handler_thread, nullptr);
    mGsmThreadStarted = false;
  }
}

bool GSMIOmanager::waitForGsmStop(std::chrono::milliseconds timeout) {
  MutexLock l(mWorkMutex);
  return mWorkCv.wait_for(mWorkMutex, timeout, [this] { return mGsmStop.load(); });
}

void GSMIOmanager::setGsmLinkFactory(std::function<std::unique_ptr<cGsmLink>()> factory) {
  mGsmLinkFactory = std::move(factory);
}

std::unique_ptr<cGsmLink> GSMIOmanager::makeGsmLink() {
  if (mGsmLinkFactory) return mGsmLinkFactory();
  return std::make_unique<cGsmFacadeLink>();
}

bool GSMIOmanager::takeGsmReloadOnItsWay() {
  if (!mGsmReload.load() && mReloadPendingProbe && mReloadPendingProbe()) {
    // The service thread takes the signal within microseconds; the bound
    // only keeps a thread that never does from stalling the GSM side.
    MutexLock l(mWorkMutex);
    mWorkCv.wait_for(mWorkMutex, kReloadOnItsWayBound, [this] { return mGsmReload.load() || mGsmStop.load(); });
  }
  return takeGsmReload();
}

bool GSMIOmanager::waitForWork(std::chrono::milliseconds timeout) {
  MutexLock l(mWorkMutex);
  // A reload is work of its own: on a site whose rules send no SMS nothing
  // else would wake the handler to read the directory anew.
  auto work = [this] { return (m_Sms.load() && mOutputsKnown.load()) || m_RequestSmsSend.load() || mGsmReload.load(); };
  mWorkCv.wait_for(mWorkMutex, timeout, [&] { return work() || mGsmStop.load(); });
  return work();
}

