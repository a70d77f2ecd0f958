// The manager's configuration record, read once at start-up, and the reload
// of the rule file on request.
#include "GSMIOmanager.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "BoundedCopy.h"
#include "DaemonStatus.h"
#include "IOpairs.h"
#include "KList.h"
#include "LogReport.h"
#include "XmlRead.h"
#include "properties.h"

void GSMIOmanager::readConfiguration(const char* configPath, bool initLog) {
  std::memset(&mConfig_struct, 0, sizeof mConfig_struct);
  if (configPath == nullptr) configPath = kDefaultConfigFile;
  // The path given is the one read, or none: another file's keys in its
  // place would be the wrong site's.
  const bool pathFits = std::strlen(configPath) < _property_values::kConfigPathSize;
  if (pathFits) copyBounded(mConfig_struct.configFile, configPath);

  cProperties props;
  // What the reader skips (a line too long ends the file) is logged once
  // the log is set up from that same file.
  cLogReport notes(this, true);
  props.setReport(&notes);
  const bool loaded = pathFits && props.load(mConfig_struct.configFile);
  if (initLog) cKlog::init(mConfig_struct.configFile);
  notes.flush();
  if (!pathFits) {
    error("Configuration path of %zu characters is longer than the system allows: every key takes its default",
          std::strlen(configPath));
  } else if (!loaded) {
    error("Configuration file %s cannot be read (%s): every key takes its default", mConfig_struct.configFile,
          props.loadError().c_str());
  }
  auto fill = [&](char* field, size_t size, ePropertyKey id) {
    const PropertyKey& k = kPropertyKeys[id];
    const std::string def = testDefault(id);
    setConfigValue(field, size, k.key, props.getString(k.key, def.c_str()), def.c_str());
  };
  fill(mConfig_struct.host, sizeof mConfig_struct.host, kPropHost);
  fill(mConfig_struct.ioPairFile, sizeof mConfig_struct.ioPairFile, kPropIoPairFile);
  fill(mConfig_struct.serialPortName, sizeof mConfig_struct.serialPortName, kPropSerialPortName);
  fill(mConfig_struct.gsmconfigFile, sizeof mConfig_struct.gsmconfigFile, kPropGsmConfigFile);
  fill(mConfig_struct.simPin, sizeof mConfig_struct.simPin, kPropSimPin);
  fill(mConfig_struct.stateDirectory, sizeof mConfig_struct.stateDirectory, kPropStateDirectory);
  fill(mConfig_struct.maxXmlFileSize, sizeof mConfig_struct.maxXmlFileSize, kPropMaxXmlFileSize);
  applySizeLimit();
}

void GSMIOmanager::applySizeLimit() {
  const PropertyKey& k = kPropertyKeys[kPropMaxXmlFileSize];
  long long bytes = 0;
  if (!parseByteSize(mConfig_struct.maxXmlFileSize, &bytes)) {
    error("Configuration value of \"%s\" is not a byte count (digits, then K or M if wanted): the default %s applies",
          k.key, k.def);
    copyBounded(mConfig_struct.maxXmlFileSize, sizeof mConfig_struct.maxXmlFileSize, k.def);
    parseByteSize(k.def, &bytes);
  }
  xmlread::setSizeLimit(bytes);
}

// The default of a key.  The tests' scenes name a folder and a server of
// their own in PELVAD_TEST_DEFAULT_DIR and PELVAD_TEST_DEFAULT_HOST, so that
// a daemon whose configuration falls back to the defaults still reads no
// file of the machine's and reaches no server but the scene's; nothing else
// sets them.
std::string GSMIOmanager::testDefault(int id) {
  const PropertyKey& k = kPropertyKeys[id];
  if (id == kPropHost) {
    const char* host = std::getenv("PELVAD_TEST_DEFAULT_HOST");
    return host != nullptr && *host != '\0' ? host : k.def;
  }
  const char* dir = std::getenv("PELVAD_TEST_DEFAULT_DIR");
  if (dir == nullptr || *dir == '\0') return k.def;
  switch (id) {
    case kPropIoPairFile: return std::string(dir) + "/def-rules.xml";
    case kPropSerialPortName: return std::string(dir) + "/def-tty";
    case kPropGsmConfigFile: return std::string(dir) + "/def-dir.xml";
    case kPropStateDirectory: return std::string(dir) + "/def-state";
    default: return k.def;
  }
}

void GSMIOmanager::setConfigValue(char* field, size_t size, const char* key, const char* value, const char* def) {
  if (std::strlen(value) >= size) {
    // The value itself is not logged: it may be the SIM PIN.
    error("Configuration value of \"%s\" is longer than %zu characters: refused, the default applies", key,
          size - 1);
    value = def;
  }
  copyBounded(field, size, value);
}

void GSMIOmanager::reportRestartKeys() {
  cProperties props;
  if (!props.load(mConfig_struct.configFile)) return;
  struct Key {
    ePropertyKey id;
    const char* value;
  } keys[] = {{kPropHost, mConfig_struct.host},
              {kPropSerialPortName, mConfig_struct.serialPortName},
              {kPropSimPin, mConfig_struct.simPin},
              {kPropIoPairFile, mConfig_struct.ioPairFile},
              {kPropGsmConfigFile, mConfig_struct.gsmconfigFile},
              {kPropStateDirectory, mConfig_struct.stateDirectory},
              {kPropMaxXmlFileSize, mConfig_struct.maxXmlFileSize}};
  for (const Key& k : keys) {
    const PropertyKey& p = kPropertyKeys[k.id];
    // Values are compared, never logged: one of them is the SIM PIN.
    if (std::strcmp(props.getString(p.key, testDefault(k.id).c_str()), k.value) != 0)
      warn("Reload: configuration key %s changed; it takes effect when pelvad restarts", p.key);
  }
}

void GSMIOmanager::requestReload() {
  // The GSM side's flag first: the main loop's reload may send alarms,
  // whose request wakes the handler, and that turn must find the reload.
  requestGsmReload();
  requestRulesReload();
}

void GSMIOmanager::requestGsmReload() {
  {
    // Set under the lock the handler's wait takes, so that it cannot test
    // its predicate between the store and the notification.
    MutexLock l(mWorkMutex);
    mGsmReload = true;
  }
  mWorkCv.notify_all();
}

void GSMIOmanager::requestRulesReload() {
  {
    MutexLock wake(mWakeMutex);
    mReloadRequested = true;
    mRefreshNow = true;
  }
  mWakeCv.notify_all();
}

void GSMIOmanager::reloadRules() {
  info("Reload: reading the rule file %s anew", mConfig_struct.ioPairFile);
  reportRestartKeys();
  KList* rules = mConn->getConnectionLst();
  int inForce;
  {
    cActionStage::PassLock pass(mEvaluator);
    inForce = mEvaluator.rules()->size();
  }
  if (rules == nullptr && mConn->lastReadRefused()) {
    // The read's own error line told why; this one only what stays.
    info("Reload: the %d rules in force are kept", inForce);
    return;
  }
  // A file that does not read gives no rule; so, far likelier, does a broken
  // one than a site that gave up all its rules at once.
  if (rules == nullptr && xmlread::readingStopped()) {
    info("Reload: ended by the stop");
    return;
  }
  if (rules == nullptr || (rules->size() == 0 && inForce > 0)) {
    error("Reload: the rule file %s gives no rule: the %d rules in force are kept", mConfig_struct.ioPairFile,
          inForce);
    deleteConnectionList(rules);
    return;
  }
  // The new rules' labels are built before anything is swapped, and with
  // no lock held: a site that renames its ports does not keep asking for
  // the old names, and a board short of memory keeps its rules and labels
  // whole rather than half of each.
  cPortRegistry::LabelLists labels;
  if (!mRegistry.buildLabels(rules, labels)) {
    error("Reload: no memory for the labels of the new rules: the %d rules in force are kept", inForce);
    deleteConnectionList(rules);
    return;
  }
  KList* old;
  {
    cActionStage::PassLock pass(mEvaluator);
    old = mEvaluator.replaceRules(rules);
    mRegistry.installLabels(labels);
    mLabelsMissing = false;
  }
  labels.release();  // the label lists of the old rules
  deleteConnectionList(old);
  info("Reload: %d rules in force", rules->size());
  cDaemonStatus::instance().setRules(rules->size());
}

