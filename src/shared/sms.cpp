/*
 * Gives each Sms its own heap copies of its three texts, and frees a list together with its
 * records.
 */
#include "sms.h"

#include <cstdlib>
#include <cstring>

namespace {
void replace(char*& field, const char* text) {
  // The old copy goes first, so text must not point into the field's current string.
  std::free(field);
  field = text != nullptr ? strdup(text) : nullptr;
}
}  // namespace

Sms::~Sms() {
  std::free(m_Message);
  std::free(m_Number);
  std::free(m_id);
}

void Sms::initialise(char* number, char* message, char* id, bool read) {
  replace(m_Number, number);
  replace(m_Message, message);
  replace(m_id, id);
  m_read = read;
}

void Sms::setNumber(const char* number) { replace(m_Number, number); }
void Sms::setMessage(const char* message) { replace(m_Message, message); }
void Sms::setId(const char* id) { replace(m_id, id); }

void deleteSmsList(cEnumeratedList<Sms>* list) {
  if (list == nullptr) return;
  // getNext() runs after the record is deleted, so it must not read it.
  for (Sms* s = list->first(); s != nullptr; s = list->getNext()) delete s;
  delete list;
}
