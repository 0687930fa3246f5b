// A program that ends by abort() or a crash signal says why on standard
// error first, wherever its standard error goes: the reason would otherwise
// be lost (a desktop session sends GLib's messages to the journal, and a
// core dump keeps the stack, not the exception's text nor who sent a kill).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <cxxabi.h>

#include <unistd.h>
#include <glib.h>

#include "shell/internal.h"

namespace shell {

namespace {

std::string type_name(const std::type_info* type) {
    if (!type) return "of unknown type";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? readable.get() : type->name();
}

// Set once a line said why: the signal that follows (abort()'s SIGABRT,
// GLib's breakpoint trap) adds none.
std::atomic<bool> g_said{false};

void say(const std::string& why) {
    std::fprintf(stderr, "aborting: %s\n", why.c_str());
    std::fflush(stderr);
    g_said.store(true);
}

[[noreturn]] void on_terminate() {
    std::string why = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        why = "uncaught exception " + type_name(abi::__cxa_current_exception_type());
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            why += std::string(": ") + e.what();
        } catch (...) {
        }
    }
    say(why);
    std::abort();
}

void say_fatal_glib(GLogLevelFlags level, const char* domain, const char* message) {
    const char* kind = level & G_LOG_LEVEL_ERROR      ? "error"
                       : level & G_LOG_LEVEL_CRITICAL ? "critical"
                       : level & G_LOG_LEVEL_WARNING  ? "warning"
                                                      : "message";
    const std::string what = std::string("fatal GLib ") + kind +
                             (domain && *domain ? std::string(" in ") + domain : "") + ": " + (message ? message : "");
    if (detail::end_requested()) {
        // The program was asked to end (a session's end reaches its helper
        // processes too, and WebKit gives up on one it was starting): the
        // exit goes on in order rather than abort.
        std::fprintf(stderr, "ending as asked, despite a %s\n", what.c_str());
        std::fflush(stderr);
        detail::finish_requested_end();
    }
    say(what);
}

bool fatal(GLogLevelFlags level) { return level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR); }

// The levels made fatal, read once, by say_why_on_abort: G_DEBUG's
// fatal-warnings and fatal-criticals, which GLib applies as it loads, and
// what the program set before (it sets none later, and takes no
// --g-fatal-warnings). GLib offers no reader; setting a mask returns the
// one before, but reading so for every message left a window in which a
// message on another thread met the wrong mask and a fatal warning
// slipped. A mask set after the read still ends the program, in GLib's own
// writer, only without the line.
std::atomic<GLogLevelFlags> g_always_fatal{GLogLevelFlags(G_LOG_FATAL_MASK)};

GLogLevelFlags read_always_fatal() {
    GLogLevelFlags mask = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
    g_log_set_always_fatal(mask);
    return mask;
}

bool from_old_api(const GLogField* fields, gsize count) {
    for (gsize i = 0; i < count; ++i)
        if (std::strcmp(fields[i].key, "GLIB_OLD_LOG_API") == 0) return true;
    return false;
}

// The two ways into GLib's log: g_log() (whose handler alone still knows
// whether a message was made fatal) and structured logging (GTK, GDK and
// dconf), where the default writer applies the always-fatal mask itself and
// ends the program. Fatal messages go to standard error; the rest where GLib
// would send them.
void old_api(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (fatal(level))
        say_fatal_glib(level, domain, message);
    else
        g_log_default_handler(domain, level, message, data);
}

GLogWriterOutput structured(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    const bool made_fatal = !fatal(level) && !from_old_api(fields, count) && (level & g_always_fatal.load());
    if (!fatal(level) && !made_fatal) return g_log_writer_default(level, fields, count, data);
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
        if (!fields[i].value) continue;
        const char* text = static_cast<const char*>(fields[i].value);
        std::string value = fields[i].length < 0 ? std::string(text) : std::string(text, size_t(fields[i].length));
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = value;
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = value;
    }
    say_fatal_glib(GLogLevelFlags(level | G_LOG_FLAG_FATAL), domain.c_str(), message.c_str());
    // GLib ends the program for an error itself; a level made fatal by the
    // mask ends in its default writer, as it would without this one.
    if (made_fatal) return g_log_writer_default(level, fields, count, data);
    return G_LOG_WRITER_HANDLED;
}

// Crash signals, and SIGABRT from another process. Only async-signal-safe
// calls: the line is built in a buffer on the stack and written at once.
class Line {
public:
    void add(const char* text) {
        while (*text && m_used < sizeof m_buf) m_buf[m_used++] = *text++;
    }
    void add_number(unsigned long value, unsigned base) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && n < sizeof digits);
        if (base == 16) add("0x");
        while (n) {
            char one[2] = {digits[--n], 0};
            add(one);
        }
    }
    void write_out() {
        add("\n");
        ssize_t ignored = ::write(STDERR_FILENO, m_buf, m_used);
        (void)ignored;
    }

private:
    char m_buf[160];
    size_t m_used = 0;
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        default: return "a signal";
    }
}

// Those whose default action ends the process with a core dump, but for
// SIGQUIT, which a user sends to get one.
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};

// A fault runs its instruction again when the handler returns, and faults
// again under the action restored; any other signal must be raised again.
bool faults_again(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

// What each signal did before: the default action, or a sanitizer's report.
struct sigaction g_before[NSIG];

void on_crash_signal(int sig, siginfo_t* info, void*) {
    // What was there before runs next, so that a core is still made (or the
    // sanitizer reports): for a fault when the faulting instruction runs
    // again on return, for any other signal at once.
    ::sigaction(sig, &g_before[sig], nullptr);

    const bool sent = info && info->si_code <= 0;
    // abort() of this process has said why already, where it could; so has
    // the line of a fatal GLib message, which ends in a breakpoint trap.
    const bool own_abort = sig == SIGABRT && (!sent || info->si_pid == ::getpid());
    const bool said = !sent && g_said.load();
    if (!own_abort && !said) {
        Line line;
        line.add("aborting: signal ");
        line.add(signal_name(sig));
        if (sent) {
            line.add(" sent by process ");
            line.add_number(static_cast<unsigned long>(info->si_pid), 10);
        } else if (info && info->si_code != SI_KERNEL && (faults_again(sig) || sig == SIGTRAP)) {
            line.add(" at address ");
            line.add_number(reinterpret_cast<unsigned long>(info->si_addr), 16);
        }
        line.write_out();
    }
    if (sent || !faults_again(sig)) ::raise(sig);
}

void catch_crash_signals() {
    // The main thread's own stack may be what ran out.
    static char alternate[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    for (int sig : CRASH_SIGNALS) {
        struct sigaction action = {};
        action.sa_sigaction = on_crash_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, &g_before[sig]);
    }
}

}  // namespace

void say_why_on_abort() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_always_fatal.store(read_always_fatal());
        std::set_terminate(on_terminate);
        g_log_set_default_handler(old_api, nullptr);
        g_log_set_writer_func(structured, nullptr, nullptr);
        catch_crash_signals();
    });
}

}  // namespace shell
