// The entry: load the extractor, then run the one mode the command line selects.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "core/log.h"
#include "core/port_holder.h"
#include "core/process.h"
#include "core/settings.h"
#include "browser/launch.h"
#include "browser/native_host.h"
#include "extractor/host.h"
#include "net/curl_init.h"
#include "resolve/clients.h"
#include "resolve/services.h"
#include "server/server.h"

namespace {

using namespace qvx;

void on_console_interrupt() {
    log("shutting down");
    // Connection threads may still be running; leave without destructors or finalisation.
    exit_now(0);
}

void run_server(Settings settings, const std::vector<std::string>& args) {
    on_interrupt(on_console_interrupt);
    std::optional<long long> port;
    if (!args.empty()) port = port_argument(args[0]);
    if (port && port_in_range(*port)) settings.port = static_cast<int>(*port);

    if (const std::string line = lower_priority(); !line.empty()) log(line);
    try {
        register_native_host(settings.extension_id);
    } catch (const std::exception& e) {
        log("self-register failed", describe(e));
    }
    if (!acquire_single_instance()) {
        log("another companion instance is already running - exiting (native host now points "
            "here).");
        return;
    }
    std::string bind_error;
    std::string port_text = port ? std::to_string(*port) : std::to_string(settings.port);
    if (port && !port_in_range(*port))
        bind_error = "port " + port_text + " is out of range 1-65535";
    // The connection cap follows the descriptor limit: take all that the system grants.
    raise_descriptor_limit();
    const Services services = default_services(settings);
    std::unique_ptr<Server> server;
    bool in_use = false;
    if (bind_error.empty()) {
        try {
            server = std::make_unique<Server>(HOST, settings, services);
        } catch (const boost::system::system_error& e) {
            bind_error = e.code().message();
            // Windows refuses a bind over a socket held for exclusive use as access denied.
            in_use = e.code() == boost::asio::error::address_in_use ||
                     e.code() == boost::asio::error::access_denied;
        }
    }
    if (!server) {
        // Another user's listener is no companion of this user: say so, and whose it is.
        if (in_use) {
            if (const std::string line = foreign_holder_line(settings.port); !line.empty()) {
                log(line);
                return;
            }
        }
        log(std::string("could not bind ") + HOST + ":" + port_text + " (" + bind_error +
            ") - another companion is probably already running. Exiting.");
        return;
    }
    try {
        std::thread(services.background_update).detach();
    } catch (const std::exception& e) {
        log("bg update error", describe(e));
    }
    log(std::string("v") + VERSION + " listening on http://" + HOST + ":" +
        std::to_string(settings.port) + "  (yt-dlp " + services.installed_version() +
        ", clients=" + bracket_form(PRIMARY_CLIENTS) + "+fallback)");
    server->serve();
}

int run(const Settings& settings, const std::vector<std::string>& args) {
    switch (select_mode(args)) {
        case Mode::registration:
            out(register_native_host(settings.extension_id) ? "registered" : "registration failed");
            break;
        case Mode::unregistration:
            unregister_native_host();
            out("unregistered");
            break;
        case Mode::native_host: handle_native_host(); break;
        case Mode::server: run_server(settings, args); break;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    limit_allocator_pools();
    ignore_broken_pipe();
    init_curl();
    const Settings settings = settings_from_environment();
    log_file_path();
    reclaim_log_path();
    if (std::optional<Failure> failure = extractor_host().load_at_start()) {
        write_stderr("FATAL: yt-dlp not importable: " + failure->message + "\n");
        exit_now(1);
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    exit_now(run(settings, args));
}
