// The PDU codec on standard input and output, one JSON object a line, for
// checks against other codecs:
//   {"op":"submit","number":N,"text":T,"ref":R}      -> {"pdus":[hex...],"lengths":[n...]}
//   {"op":"deliver","sender":S,"text":T,"ref":R,"wide":B,"class":C} -> {"pdus":[hex...]}
//   {"op":"decode","pdu":hex}                         -> {"ok":B,"error":E,"type":..,"number":..,
//                                                         "coding":..,"text":..,"ref":..,"part":..,"parts":..}
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "SmsPdu.h"

namespace {

// A failed decode answers with ok and error alone, so a reader has to look at ok before it asks
// for another field.
nlohmann::json decoded(const std::string& hex) {
  smspdu::Message m;
  std::string error;
  nlohmann::json r;
  r["ok"] = smspdu::decode(hex, &m, &error);
  if (!r["ok"]) {
    r["error"] = error;
    return r;
  }
  r["type"] = m.type == smspdu::Type::Deliver ? "deliver" : m.type == smspdu::Type::Submit ? "submit" : "status_report";
  r["number"] = m.number;
  r["coding"] = m.coding == smspdu::Coding::Gsm7 ? "gsm7" : m.coding == smspdu::Coding::Ucs2 ? "ucs2" : "8bit";
  r["class"] = m.messageClass;
  r["text"] = m.text;
  // -1 marks a message without concatenation data; 0 could not, as it is a possible reference
  // number.
  r["ref"] = m.concat.present ? m.concat.ref : -1;
  r["part"] = m.concat.present ? m.concat.part : -1;
  r["parts"] = m.concat.present ? m.concat.parts : -1;
  return r;
}

}  // namespace

int main() {
  std::string line;
  // std::cin is tied to std::cout, so getline flushes the last answer before it waits; a program
  // that sends one line and then reads one answer does not stall.
  while (std::getline(std::cin, line)) {
    nlohmann::json out;
    try {
      const nlohmann::json in = nlohmann::json::parse(line);
      const std::string op = in.at("op");
      if (op == "submit") {
        // Set before the loop so that both keys exist even when no PDU comes out.
        out["pdus"] = nlohmann::json::array();
        out["lengths"] = nlohmann::json::array();
        for (const smspdu::OutPdu& p : smspdu::encodeSubmit(in.at("number"), in.at("text"), in.value("ref", 0))) {
          out["pdus"].push_back(p.hex);
          out["lengths"].push_back(p.tpduLength);
        }
      } else if (op == "deliver") {
        smspdu::DeliverOptions o;
        o.concatRef = in.value("ref", 0);
        o.wideRef = in.value("wide", false);
        o.messageClass = in.value("class", -1);
        out["pdus"] = smspdu::encodeDeliver(in.at("sender"), in.at("text"), o);
      } else if (op == "decode") {
        out = decoded(in.at("pdu"));
      } else {
        out["error"] = "unknown op";
      }
    } catch (const std::exception& e) {
      // What out already held stays beside the error: a submit without number throws after both
      // arrays were set, and answers with error, empty lengths and empty pdus.
      out["error"] = e.what();
    }
    std::cout << out.dump() << '\n';
  }
  return 0;
}
