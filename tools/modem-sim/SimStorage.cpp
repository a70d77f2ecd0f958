// The message storages, "SM" and "ME": storing what arrives (or routing it
// to the client at once, as AT+CNMI asks), listing and reading in PDU and
// text mode, deleting, and the client's acknowledgement (AT+CNMA).
#include "SimAt.h"
#include "SimModem.h"

namespace modemsim {

using namespace at;

namespace {

int typeOfAddress(const smspdu::Message& m) {
  switch (m.numberType) {
    case smspdu::NumberType::International:
      return 145;
    case smspdu::NumberType::Alphanumeric:
      return 208;
    default:
      return 129;
  }
}

}  // namespace

std::string SimModem::storageCommand(const ExtCommand& c) {
  if (c.name == "CNMA" && (c.exec || c.set)) return cnma();
  if (c.name == "CMGL" && (c.exec || c.set)) return cmgl(c.args, c.set);
  if (c.name == "CMGR" && c.set) return cmgr(c.args);
  if (c.name == "CMGD" && c.set) return cmgd(c.args);
  return kError;
}

size_t SimModem::used(const std::vector<Entry>& s) const {
  size_t n = 0;
  for (const Entry& e : s) n += e.used ? 1 : 0;
  return n;
}

size_t SimModem::store(const std::string& mem, const std::string& pdu, int stat, bool notify, bool statusReport) {
  int mt = mSet.cnmi[1], ds = mSet.cnmi[3];
  if (notify && ((!statusReport && mt == 2) || (statusReport && ds == 1))) {
    // Routed to the client at once, not stored.
    std::string head = statusReport ? "+CDS: " : "+CMT: ";
    if (mSet.pduMode) {
      out(line(head + (statusReport ? "" : ",") + std::to_string(tpduLength(pdu))) + pdu + "\r\n");
    } else {
      std::string body = listEntry(0, Entry{true, 0, pdu}, true);
      // The +CMGR form without its stat is the +CMT form.
      size_t comma = body.find(',');
      out("\r\n" + head + body.substr(comma == std::string::npos ? 9 : comma + 1));
    }
    mSink.report(statusReport ? "routed +CDS" : "routed +CMT");
    if (mSet.csms == 1) mAckPending = true;
    return 0;
  }
  std::vector<Entry>& s = storage(mem);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].used) continue;
    s[i] = Entry{true, stat, pdu};
    if (notify && !statusReport && (mt == 1 || mt == 3)) notice("+CMTI: \"" + mem + "\"," + std::to_string(i + 1));
    if (notify && statusReport && ds == 2) notice("+CDSI: \"" + mem + "\"," + std::to_string(i + 1));
    // Told once the notice is out: whoever waits for the line may take it
    // as done, and a line opened after it hears nothing of it.
    mSink.report("stored " + std::to_string(i + 1));
    return i + 1;
  }
  mSink.report("full");
  return 0;
}

std::string SimModem::listEntry(size_t index, const Entry& e, bool cmgr) const {
  std::string head = cmgr ? "+CMGR: " : "+CMGL: " + std::to_string(index) + ",";
  if (mSet.pduMode) {
    return line(head + std::to_string(e.stat) + ",," + std::to_string(tpduLength(e.pdu))) + e.pdu + "\r\n";
  }
  smspdu::Message m;
  std::string error;
  std::string stat = std::string("\"") + statWord(e.stat) + "\"";
  if (!smspdu::decode(e.pdu, &m, &error)) {
    // What a modem shows for a message it cannot read varies; the PDU
    // itself at least lets the client see what is there.
    return line(head + stat + ",\"\",\"\",\"\"") + e.pdu + "\r\n";
  }
  std::string addr = "\"" + toCharset(m.number) + "\"";
  std::string toa = std::to_string(typeOfAddress(m));
  if (m.type == smspdu::Type::StatusReport) {
    std::string ts = "\"" + textModeStamp(m.timestamp) + "\"";
    return line(head + stat + ",6," + std::to_string(m.messageRef) + "," + addr + "," + toa + "," + ts + "," + ts +
                "," + std::to_string(m.status));
  }
  std::string text = m.coding == smspdu::Coding::EightBit ? m.text : toCharset(m.text);
  int length = 0;
  std::string units;
  if (m.coding == smspdu::Coding::Gsm7) {
    length = smspdu::gsm7Length(m.text);
  } else if (m.coding == smspdu::Coding::Ucs2 && utf8ToUcs2Hex(m.text, units)) {
    length = static_cast<int>(units.size() / 2);
  } else {
    length = static_cast<int>(m.text.size() / 2);
  }
  std::string fields;
  if (m.type == smspdu::Type::Deliver) {
    fields = addr + ",\"\",\"" + textModeStamp(m.timestamp) + "\"";
    if (mSet.csdh) {
      fields += "," + toa;
      if (cmgr) {
        std::string sca = "\"" + toCharset(m.smsc) + "\"," + (startsWith(m.smsc, "+") ? "145" : "129");
        fields += ",4," + std::to_string(m.pid) + "," + std::to_string(m.dcs) + "," + sca;
      }
      fields += "," + std::to_string(length);
    }
  } else {
    // A message stored to be sent has no time stamp.
    fields = addr + ",\"\"";
    if (mSet.csdh && cmgr) {
      fields += "," + toa + ",17," + std::to_string(m.pid) + "," + std::to_string(m.dcs) + ",167,\"\",129";
    } else if (mSet.csdh) {
      fields += ",," + toa;
    }
    if (mSet.csdh) fields += "," + std::to_string(length);
  }
  return line(head + stat + "," + fields) + text + "\r\n";
}

std::string SimModem::cmgl(const std::string& args, bool hasArgs) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  int filter = 0;  // received unread, the default of both modes
  if (hasArgs) {
    std::vector<Arg> a;
    if (!splitArgs(args, a) || a.size() > 2) return kError;
    if (mSet.pduMode) {
      // Words are no stat in PDU mode: a client that sends them is in the
      // wrong mode, and real modems tell it so.
      if (a[0].quoted) return kError;
      filter = static_cast<int>(number(a[0].value));
    } else {
      if (!a[0].quoted) return kError;
      filter = -1;
      for (int i = 0; i <= 3; ++i) {
        if (a[0].value == statWord(i)) filter = i;
      }
      if (a[0].value == "ALL") filter = 4;
    }
    if (filter < 0 || filter > 4) return kError;
  }
  std::vector<Entry>& s = storage(mSet.mem[0]);
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    Entry& e = s[i];
    if (!e.used || (filter != 4 && e.stat != filter)) continue;
    r += listEntry(i + 1, e, false);
    if (e.stat == 0) e.stat = 1;
  }
  return r + kOk;
}

std::string SimModem::cmgr(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Entry>& s = storage(mSet.mem[0]);
  long index = number(args);
  if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
  Entry& e = s[index - 1];
  std::string r = listEntry(static_cast<size_t>(index), e, true);
  if (e.stat == 0) e.stat = 1;
  return r + kOk;
}

void SimModem::deleteSlot(std::vector<Entry>& s, size_t index) {
  s[index - 1] = Entry();
  mSink.report("deleted " + std::to_string(index));
}

std::string SimModem::cmgd(const std::string& args) {
  std::string blocked = smsBlocked();
  if (!blocked.empty()) return blocked;
  std::vector<Arg> a;
  if (!splitArgs(args, a) || a.size() > 2) return kError;
  long index = number(a[0].value);
  long flag = a.size() == 2 ? number(a[1].value) : 0;
  if (index < 0 || flag < 0 || flag > 4) return kError;
  std::vector<Entry>& s = storage(mSet.mem[0]);
  if (flag == 0) {
    if (index < 1 || static_cast<size_t>(index) > s.size() || !s[index - 1].used) return cms(321);
    deleteSlot(s, static_cast<size_t>(index));
    return kOk;
  }
  // 1: read; 2: and sent; 3: and unsent; 4: all.  The index is ignored.
  for (size_t i = 1; i <= s.size(); ++i) {
    const Entry& e = s[i - 1];
    if (!e.used) continue;
    if (flag == 4 || e.stat == 1 || (flag >= 2 && e.stat == 3) || (flag >= 3 && e.stat == 2)) deleteSlot(s, i);
  }
  return kOk;
}

std::string SimModem::cnma() {
  // Only a message routed to the client with acknowledgement asked for
  // (AT+CSMS=1) waits for this.
  if (!mAckPending) return cms(340);
  mAckPending = false;
  mSink.report("acknowledged");
  return kOk;
}

}  // namespace modemsim
