#include "CSingleInstance.h"

#include <utility>

#include "platform/Unicode.h"

namespace {
std::u16string showEventName(const std::string& name) { return platform::utf8ToUtf16(name + "_SHOW"); }
}  // namespace

CSingleInstance::CSingleInstance(std::string name) : m_name(std::move(name)) {}

CSingleInstance::Launch CSingleInstance::Claim() {
  switch (m_lock.take(m_name)) {
    case platform::UserLock::State::HeldElsewhere: return Launch::Second;
    case platform::UserLock::State::Failed: m_claimError = QString::fromStdString(m_lock.error()); break;
    case platform::UserLock::State::Taken: break;
  }
  // Made at once, so that a launch right after this one finds it; sets wait
  // in it until the listener runs.
  if (!m_show.create(showEventName(m_name)) && m_claimError.isEmpty())
    m_claimError = QStringLiteral("the show event cannot be made");
  return Launch::First;
}

void CSingleInstance::AskFirstToShow() const { platform::NamedEvent::set(showEventName(m_name)); }
