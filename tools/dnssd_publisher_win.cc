// The Windows side of the DNS-SD publisher: the system's own registration
// (Windows 10 version 1809 and later). Looked up at run time, so the
// program still starts on an older Windows and says why it cannot announce.
#ifdef _WIN32

#include "tools/dnssd_publisher.h"

#include <chrono>
#include <vector>

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L  // the registration goes on; its callback tells the outcome
#endif

namespace echoresponder {

namespace {

using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);
using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS, WORD, WORD, WORD, DWORD,
                                                   PCWSTR*, PCWSTR*);
using FreeFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);

// Text as typed on this PC's console, in the code page it came in.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return L"";
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

constexpr const char* kNoRegistration =
    "DNS-SD registration is not available: announcing needs Windows 10 version 1809 or later";

}  // namespace

bool Publisher::Start(const EchoOptions& options, fieldnet::Waker* event, std::string* error) {
  options_ = options;
  event_ = event;
  dnsapi_ = LoadLibraryW(L"dnsapi.dll");
  auto lookup = [this](const char* name) {
    return dnsapi_ == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(dnsapi_, name));
  };
  const auto construct = reinterpret_cast<ConstructFn>(lookup("DnsServiceConstructInstance"));
  const auto register_service = reinterpret_cast<RegisterFn>(lookup("DnsServiceRegister"));
  if (construct == nullptr || register_service == nullptr || lookup("DnsServiceDeRegister") == nullptr ||
      lookup("DnsServiceFreeInstance") == nullptr) {
    *error = kNoRegistration;
    return false;
  }
  std::string domain = options.domain;
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  const std::wstring instance = Wide(options.name + "." + options.service + "." + domain);
  wchar_t host[256];
  DWORD host_size = 256;
  std::wstring host_name = L"localhost";
  if (GetComputerNameExW(ComputerNameDnsHostname, host, &host_size)) host_name.assign(host, host_size);
  host_name += L"." + Wide(domain);
  // The same three TXT strings as on Linux: txtv=0, lo=1, la=2.
  PCWSTR keys[] = {L"txtv", L"lo", L"la"};
  PCWSTR values[] = {L"0", L"1", L"2"};
  instance_ = construct(instance.c_str(), host_name.c_str(), nullptr, nullptr, static_cast<WORD>(options.port), 0, 0, 3,
                        keys, values);
  if (instance_ == nullptr) {
    *error = "Failed to register the service: " + fieldnet::ErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  request_ = {};
  request_.Version = DNS_QUERY_REQUEST_VERSION1;
  request_.InterfaceIndex = 0;  // every interface
  request_.pServiceInstance = instance_;
  request_.pRegisterCompletionCallback = &Publisher::OnRegistered;
  request_.pQueryContext = this;
  request_.unicastEnabled = FALSE;
  const DWORD status = register_service(&request_, nullptr);
  if (status != DNS_REQUEST_PENDING) {
    *error = status == ERROR_CALL_NOT_IMPLEMENTED || status == ERROR_NOT_SUPPORTED
                 ? std::string(kNoRegistration)
                 : "Failed to register the service: " + fieldnet::ErrorText(static_cast<int>(status));
    reinterpret_cast<FreeFn>(lookup("DnsServiceFreeInstance"))(instance_);
    instance_ = nullptr;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  registered_ = true;
  return true;
}

void WINAPI Publisher::OnRegistered(DWORD status, void* self, PDNS_SERVICE_INSTANCE instance) {
  auto* me = static_cast<Publisher*>(self);
  if (instance != nullptr && me->dnsapi_ != nullptr) {
    if (auto free_instance =
            reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(me->dnsapi_, "DnsServiceFreeInstance"))))
      free_instance(instance);
  }
  {
    std::lock_guard<std::mutex> lock(me->mutex_);
    if (me->withdrawing_) {
      me->registered_ = false;
      me->withdrawn_.notify_all();
      return;
    }
  }
  if (status == ERROR_SUCCESS) me->Set(State::kEstablished, "");
  else me->Set(State::kFailed, "Failed to register the service: " + fieldnet::ErrorText(static_cast<int>(status)));
}

void Publisher::Stop() {
  if (dnsapi_ == nullptr) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (registered_ && !withdrawing_) {
    withdrawing_ = true;
    const auto withdraw =
        reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dnsapi_, "DnsServiceDeRegister")));
    lock.unlock();
    const DWORD status = withdraw(&request_, nullptr);
    lock.lock();
    // The withdrawal completes through the same callback; it must not run
    // after this object is gone.
    if (status == DNS_REQUEST_PENDING)
      withdrawn_.wait_for(lock, std::chrono::seconds(3), [this] { return !registered_; });
  }
  if (instance_ != nullptr) {
    reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(dnsapi_, "DnsServiceFreeInstance")))(instance_);
    instance_ = nullptr;
  }
  // The library stays loaded: a late callback still finds its code.
}

}  // namespace echoresponder

#endif  // _WIN32
