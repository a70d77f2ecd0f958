/*
 * Gives each event its own heap copy of the text, freed when it is replaced or the event dies.
 */
#include "ModemEvent.h"

#include <cstdlib>
#include <cstring>

SmsEvent::~SmsEvent() { std::free(m_SmsId); }

void SmsEvent::setSmsId(const char* id) {
  std::free(m_SmsId);
  m_SmsId = id != nullptr ? strdup(id) : nullptr;
}

USDEvent::~USDEvent() { std::free(m_USDCode); }

void USDEvent::setUsdCode(const char* code) {
  std::free(m_USDCode);
  m_USDCode = code != nullptr ? strdup(code) : nullptr;
}
