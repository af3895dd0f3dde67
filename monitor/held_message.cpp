/*
 * Reads a provider message once into CORBA types, so that later deliveries copy the stored fields
 * without calling the provider again. read() fills the time, the fields and the size the ring
 * charges; the sequence stays 0 until the monitor publishes the message. copyTo() then serves each
 * delivery.
 */
#include "held_message.h"

#include <chrono>

#include <win/holders.h>

#include "bridge/string_convert.h"
#include "bridge/variant_convert.h"

namespace {

// What a Variant costs in memory, roughly: its struct, a string's units, its elements.
std::size_t variantBytes(const KelProv::Variant& v) {
  std::size_t bytes = sizeof(KelProv::Variant);
  const CORBA::WChar* text = nullptr;
  if (v.vt == VT_BSTR && (v.value >>= text) && text)
    for (; *text; ++text) bytes += sizeof(CORBA::WChar);
  // Elements are Variants themselves, so an array of three plain numbers costs four structs.
  for (CORBA::ULong i = 0; i < v.array.length(); ++i) bytes += variantBytes(v.array[i]);
  return bytes;
}

std::size_t textBytes(const CORBA::WChar* text) {
  std::size_t n = 0;
  while (text && text[n]) ++n;
  return n * sizeof(CORBA::WChar);
}

// A provider value as a Variant; one the conversion refuses (an object, a bad array)
// travels as an empty one.
void readVariant(IKelMessage* m, HRESULT (STDMETHODCALLTYPE IKelMessage::*get)(VARIANT*),
                 KelProv::Variant& to) {
  VariantVar value;
  // A refused conversion may have filled part of the target, so all three members are reset
  // together.
  if (FAILED((m->*get)(value.out())) || FAILED(toCorbaVariant(*value.get(), to))) {
    to.vt = VT_EMPTY;
    to.value = CORBA::Any();
    to.array.length(0);
  }
}

// The caller owns the returned string; assigning it to a CORBA string member hands it over. A null
// conversion result throws, which makes read() give up the whole message.
CORBA::WChar* readText(IKelMessage* m, HRESULT (STDMETHODCALLTYPE IKelMessage::*get)(BSTR*)) {
  BstrVar text;
  if (FAILED((m->*get)(text.out()))) text.reset();
  CORBA::WChar* wide = toWString(text.in());
  if (!wide) throw std::bad_alloc();
  return wide;
}

}  // namespace

std::uint64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<HeldMessage> HeldMessage::read(IKelMessage* m) {
  auto held = std::make_shared<HeldMessage>();
  held->time = wallMs();
  PelorusMonitor::Message& f = held->fields_;
  readVariant(m, &IKelMessage::get_DateTime, f.dateTime);
  LONG number = 0;
  if (FAILED(m->get_Number(&number))) number = 0;
  f.number = number;
  f.source = readText(m, &IKelMessage::get_Source);
  f.destination = readText(m, &IKelMessage::get_Destination);
  f.description = readText(m, &IKelMessage::get_Description);
  readVariant(m, &IKelMessage::get_Value, f.value);
  held->bytes = sizeof(HeldMessage) + variantBytes(f.dateTime) + variantBytes(f.value) +
                textBytes(f.source) + textBytes(f.destination) + textBytes(f.description);
  return held;
}

void HeldMessage::copyTo(PelorusMonitor::Message& to) const {
  // The lock belongs to this message, so copies of different messages do not wait for each other.
  std::lock_guard lock(copying_);
  to = fields_;
}
