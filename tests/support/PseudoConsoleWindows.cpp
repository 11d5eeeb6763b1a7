#include "support/PseudoConsole.h"

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace zentorq::test {

namespace {

// What is kept of the rendered screen; the rest is read and dropped, so the
// console never stalls on a full pipe.
constexpr size_t kMaxScreenBytes = 1 << 20;
// How long a process started in the console takes to join it, at most.
constexpr int kJoinMs = 10000;

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle()
    {
        if (value)
            CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Close()
    {
        if (value)
            CloseHandle(value);
        value = nullptr;
    }
};

std::string LastError(const char* what) { return std::string(what) + " failed: " + std::to_string(GetLastError()); }

// A process in the console, its standard handles those given (null: none).
bool StartIn(HPCON console, std::wstring commandLine, HANDLE in, HANDLE out, PROCESS_INFORMATION* process)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool started = InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) &&
                         UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                                   console, sizeof(console), nullptr, nullptr) &&
                         CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, process);
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    return started;
}

} // namespace

ConsoleRun RunInPseudoConsole(const std::wstring& commandLine, int columns, int limitMs)
{
    ConsoleRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    Handle inputRead, inputWrite, outputRead, outputWrite;
    if (!CreatePipe(&inputRead.value, &inputWrite.value, nullptr, 0) ||
        !CreatePipe(&outputRead.value, &outputWrite.value, nullptr, 0)) {
        run.failure = LastError("CreatePipe");
        return run;
    }
    HPCON console = nullptr;
    const HRESULT made =
        CreatePseudoConsole(COORD{SHORT(columns), 25}, inputRead.value, outputWrite.value, 0, &console);
    // The console holds its own copies: its output pipe ends when it closes.
    inputRead.Close();
    outputWrite.Close();
    if (FAILED(made)) {
        run.failure = "CreatePseudoConsole failed: " + std::to_string(made);
        return run;
    }
    std::string screen;
    std::thread reader([&screen, &outputRead] {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(outputRead.value, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            if (screen.size() < kMaxScreenBytes)
                screen.append(buffer, got);
    });

    // Wine starts a program in a pseudo console with no standard handles on
    // it (Windows gives it the console's), so they are handed over: this
    // process joins the console through a holder that waits there, on a pipe
    // of ours, and opens the console's output for the program.
    Handle holdRead, holdWrite;
    PROCESS_INFORMATION holder{};
    wchar_t system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    const HANDLE savedIn = GetStdHandle(STD_INPUT_HANDLE), savedOut = GetStdHandle(STD_OUTPUT_HANDLE),
                 savedErr = GetStdHandle(STD_ERROR_HANDLE);
    if (systemLength == 0 || systemLength >= MAX_PATH ||
        !CreatePipe(&holdRead.value, &holdWrite.value, &inheritable, 0) ||
        !SetHandleInformation(holdWrite.value, HANDLE_FLAG_INHERIT, 0) ||
        !StartIn(console, L"\"" + std::wstring(system, systemLength) + L"\\find.exe\" \"-\"", holdRead.value, nullptr,
                 &holder)) {
        run.failure = LastError("starting the holder");
    } else {
        holdRead.Close();
        FreeConsole();
        bool joined = false;
        for (int waited = 0; !joined && waited < kJoinMs; waited += 10) {
            joined = AttachConsole(holder.dwProcessId) != 0;
            if (!joined)
                Sleep(10);
        }
        Handle output(joined ? CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, OPEN_EXISTING, 0, nullptr)
                             : INVALID_HANDLE_VALUE);
        PROCESS_INFORMATION process{};
        if (!output.value || !StartIn(console, commandLine, nullptr, output.value, &process)) {
            run.failure = LastError(output.value ? "CreateProcessW" : "joining the console");
        } else {
            run.started = true;
            run.finished = WaitForSingleObject(process.hProcess, DWORD(limitMs)) == WAIT_OBJECT_0;
            if (!run.finished) {
                TerminateProcess(process.hProcess, 1);
                WaitForSingleObject(process.hProcess, INFINITE);
            }
            GetExitCodeProcess(process.hProcess, &run.exitCode);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        output.Close();
        FreeConsole();
        SetStdHandle(STD_INPUT_HANDLE, savedIn);
        SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
        SetStdHandle(STD_ERROR_HANDLE, savedErr);
        // Its input ends: the holder leaves.
        holdWrite.Close();
        if (WaitForSingleObject(holder.hProcess, DWORD(kJoinMs)) != WAIT_OBJECT_0)
            TerminateProcess(holder.hProcess, 1);
        WaitForSingleObject(holder.hProcess, INFINITE);
        CloseHandle(holder.hThread);
        CloseHandle(holder.hProcess);
    }
    // Waits for the console to render the rest and leave: the reader ends.
    ClosePseudoConsole(console);
    reader.join();
    run.screen = std::move(screen);
    return run;
}

} // namespace zentorq::test
