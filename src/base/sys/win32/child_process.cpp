#include "base/child_process.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <initializer_list>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/sys/system.hpp"
#include "windows_text.hpp"

namespace orvane {

namespace {

// The status a child gets when the tool ends it: that of a console program ended by Ctrl-C.
constexpr UINT TERMINATED_STATUS = 0xC000013AU;

// Every child belongs to this job, which ends them when the tool ends (its last handle closes with the
// process), however the tool ends.
HANDLE childrenJob() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (j == nullptr) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

// The program argv[0] names: a path, or the first of its names with ".com" and ".exe" found in PATH.
std::optional<std::wstring> findProgram(const std::string& name) {
    for (const std::string& candidate :
         sys::windowsProgramCandidates(name, sys::environmentVariable("PATH").value_or(""))) {
        const std::wstring wide = sys::widen(candidate);
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return wide;
    }
    return std::nullopt;
}

// An inheritable copy of a standard handle for one child; null when the tool has none there.
struct InheritableHandle {
    HANDLE h = nullptr;
    explicit InheritableHandle(HANDLE source) {
        if (source == nullptr || source == INVALID_HANDLE_VALUE) return;
        if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &h, 0, TRUE,
                               DUPLICATE_SAME_ACCESS)) {
            h = nullptr;
        }
    }
    ~InheritableHandle() {
        if (h != nullptr) ::CloseHandle(h);
    }
    InheritableHandle(const InheritableHandle&) = delete;
    InheritableHandle& operator=(const InheritableHandle&) = delete;
};

// The environment block of a child: each "NAME=value" in wide characters, ended by an empty one.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const std::string& e : entries) {
        block += sys::widen(e);
        block.push_back(L'\0');
    }
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

tl::expected<ChildProcess, int> ChildProcess::spawn(const ChildLaunch& launch) {
    if (launch.argv.empty()) return tl::unexpected(EINVAL);
    const auto program = findProgram(launch.argv[0]);
    if (!program) return tl::unexpected(ENOENT);
    std::wstring commandLine = sys::widen(sys::windowsCommandLine(launch.argv));

    HANDLE nul = INVALID_HANDLE_VALUE;
    if (launch.stdinFromDevNull) {
        nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    }
    const InheritableHandle input(launch.stdinFromDevNull ? nul : ::GetStdHandle(STD_INPUT_HANDLE));
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    const InheritableHandle output(launch.stdoutFd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(launch.stdoutFd))
                                                        : ::GetStdHandle(STD_OUTPUT_HANDLE));
    const InheritableHandle error(::GetStdHandle(STD_ERROR_HANDLE));

    // Only these handles go to the child, whatever else the tool holds that is inheritable.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {input.h, output.h, error.h}) {
        if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributeBuffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return tl::unexpected(sys::errnoFromWindows(::GetLastError()));
    }
    const bool listed = inherited.empty() ||
                        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    if (!listed) {
        const DWORD err = ::GetLastError();
        ::DeleteProcThreadAttributeList(attributes);
        return tl::unexpected(sys::errnoFromWindows(err));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.h;
    startup.StartupInfo.hStdOutput = output.h;
    startup.StartupInfo.hStdError = error.h;
    startup.lpAttributeList = attributes;

    std::wstring environment;
    if (launch.environment) environment = environmentBlock(*launch.environment);
    PROCESS_INFORMATION info{};
    // Suspended until it belongs to the job, so that not even its first instant is outside it.
    const BOOL created = ::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, !inherited.empty(),
                                          EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                          launch.environment ? environment.data() : nullptr, nullptr,
                                          &startup.StartupInfo, &info);
    const DWORD createError = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return tl::unexpected(sys::errnoFromWindows(createError));
    if (HANDLE job = childrenJob(); job != nullptr) (void)::AssignProcessToJobObject(job, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return ChildProcess(info.dwProcessId, info.hProcess);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) killAndWait();
        pid_ = std::exchange(other.pid_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (handle_ != nullptr) killAndWait();
}

void ChildProcess::waitUntilExited() const {
    if (handle_ != nullptr) ::WaitForSingleObject(handle_, INFINITE);
}

tl::expected<int, int> ChildProcess::wait() {
    if (handle_ == nullptr) return tl::unexpected(ECHILD);
    HANDLE h = std::exchange(handle_, nullptr);  // nothing left to wait for afterwards: never try again
    DWORD code = 0;
    const bool ok = ::WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(h, &code);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return tl::unexpected(sys::errnoFromWindows(err));
    return static_cast<int>(code);
}

tl::expected<CollectedOutput, std::string> ChildProcess::collectOutput(int readFd,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       size_t maxBytes) {
    using Clock = std::chrono::steady_clock;
    const HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(readFd));
    CollectedOutput out;
    bool open = true;
    // Takes what the pipe holds now without waiting; false when it held nothing (or every writer has gone).
    auto takeAvailable = [&] {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            open = false;
            return false;
        }
        if (available == 0) return false;
        char buf[8192];
        DWORD n = 0;
        if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) {
            open = false;
            return false;
        }
        out.text.append(buf, n);
        return true;
    };
    auto tooLarge = [&] { return out.text.size() > maxBytes; };
    bool exited = false;
    // An anonymous pipe cannot be waited on together with the process: the pipe is looked at every few
    // milliseconds while the process is waited for.
    while (!exited && !tooLarge()) {
        while (open && !tooLarge() && takeAvailable()) {
        }
        if (tooLarge()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            out.end = CollectedOutput::End::TimedOut;
            return out;
        }
        const DWORD slice = static_cast<DWORD>(std::min<long long>(left, open ? 10 : 60000));
        const DWORD waited = ::WaitForSingleObject(handle_, slice);
        if (waited == WAIT_FAILED) return tl::unexpected(fmt::format("wait: {}", ::GetLastError()));
        if (waited == WAIT_OBJECT_0) exited = true;
    }
    // What the child wrote before it exited is in the pipe already: take it without waiting for others that
    // may hold the pipe.
    while (exited && open && !tooLarge() && takeAvailable()) {
    }
    out.end = tooLarge() ? CollectedOutput::End::TooLarge : CollectedOutput::End::Exited;
    return out;
}

void ChildProcess::killAndWait() {
    if (handle_ == nullptr) return;
    ::TerminateProcess(handle_, TERMINATED_STATUS);
    (void)wait();
}

ExitStatus decodeExitStatus(int status) {
    ExitStatus e;
    e.exited = true;
    e.code = static_cast<int64_t>(static_cast<uint32_t>(status));
    return e;
}

std::string signalDescription(int signal) { return fmt::format("signal {}", signal); }

void terminateProcess(ProcessId pid) {
    // The owner still holds the process handle, so the number cannot have gone to another process.
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    ::TerminateProcess(h, TERMINATED_STATUS);
    ::CloseHandle(h);
}

tl::expected<OutputPipe, int> makeOutputPipe() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return tl::unexpected(sys::errnoFromWindows(::GetLastError()));
    const int readFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    const int writeFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
    if (readFd < 0 || writeFd < 0) {
        if (readFd < 0) ::CloseHandle(readEnd);
        else ::_close(readFd);
        if (writeFd < 0) ::CloseHandle(writeEnd);
        else ::_close(writeFd);
        return tl::unexpected(EMFILE);
    }
    return OutputPipe{UniqueFd(readFd), UniqueFd(writeFd)};
}

}  // namespace orvane
