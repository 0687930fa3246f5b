// A program that ends by abort() says why on standard error first, wherever
// its standard error goes: the reason would otherwise be lost (a desktop
// session sends GLib's messages to the journal, and a core dump keeps the
// stack, not the exception's text).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <cxxabi.h>

#include <glib.h>

#include "shell/shell.h"

namespace shell {

namespace {

std::string type_name(const std::type_info* type) {
    if (!type) return "of unknown type";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? readable.get() : type->name();
}

void say(const std::string& why) {
    std::fprintf(stderr, "aborting: %s\n", why.c_str());
    std::fflush(stderr);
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
    say(std::string("fatal GLib ") + kind + (domain && *domain ? std::string(" in ") + domain : "") + ": " +
        (message ? message : ""));
}

bool fatal(GLogLevelFlags level) { return level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR); }

// The two ways into GLib's log: g_log() (whose handler alone still knows
// whether a message was made fatal) and structured logging. Fatal messages
// go to standard error; the rest where GLib would send them.
void old_api(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (fatal(level))
        say_fatal_glib(level, domain, message);
    else
        g_log_default_handler(domain, level, message, data);
}

GLogWriterOutput structured(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if (!fatal(level)) return g_log_writer_default(level, fields, count, data);
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
        if (!fields[i].value) continue;
        const char* text = static_cast<const char*>(fields[i].value);
        std::string value = fields[i].length < 0 ? std::string(text) : std::string(text, size_t(fields[i].length));
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = value;
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = value;
    }
    say_fatal_glib(level, domain.c_str(), message.c_str());
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void say_why_on_abort() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate(on_terminate);
        g_log_set_default_handler(old_api, nullptr);
        g_log_set_writer_func(structured, nullptr, nullptr);
    });
}

}  // namespace shell
