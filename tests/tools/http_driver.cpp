// Sends one request through the HTTP client layer and prints the outcome as one JSON object:
//   http_driver [OPTION...] URL
//     --method GET|HEAD|POST   --body TEXT   --header NAME:VALUE   --user-agent TEXT
//     --total-ms N   --connect-ms N   --stall-s N   --max-redirects N
//     --max-time-ms N   --max-body N   --max-bytes N
//     --stream                 download through a sink (the body is what the sink received)
//     --to-file PATH           download_to_file (prints size and sha256)
//     --sink-throws            a sink that throws an IoError at its first piece
// Prints {"status", "status_line", "url", "headers", "body"|"size"+"sha256"}, or {"error": kind,
// "message", "received"} with status 1 for an http::Error (received: the bytes a sink took), or
// {"io_error": message} with status 3.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace {

using karvo::http::Error;

// Turns the error kind into the fixed word printed under "error", so that a test can compare it
// without knowing the enum's numbers. The switch has no default, which lets a compiler that checks
// enum switches point out a kind added later without a word here.
const char* kind_name(Error::Kind k) {
    switch (k) {
        case Error::Kind::Load:
            return "Load";
        case Error::Kind::InvalidUrl:
            return "InvalidUrl";
        case Error::Kind::Resolve:
            return "Resolve";
        case Error::Kind::Connect:
            return "Connect";
        case Error::Kind::Tls:
            return "Tls";
        case Error::Kind::Timeout:
            return "Timeout";
        case Error::Kind::TooManyRedirects:
            return "TooManyRedirects";
        case Error::Kind::Transfer:
            return "Transfer";
        case Error::Kind::TooLarge:
            return "TooLarge";
    }
    // Reached only by a value that none of the cases above names.
    return "?";
}

// Returns the status instead of exiting, so main can return it directly and the value lambda can
// hand it to std::exit.
int usage() {
    std::fputs(
        "usage: http_driver [--method M] [--body T] [--header N:V] [--user-agent T] [--total-ms N]\n"
        "       [--connect-ms N] [--stall-s N] [--max-redirects N] [--max-time-ms N] [--max-body N]\n"
        "       [--max-bytes N] [--stream|--to-file P] [--sink-throws] URL\n",
        stderr);
    return 2;
}

// Prints compact JSON on a single line. The replace handler matters because a body or header may
// hold bytes that are not valid UTF-8: dump would otherwise throw, while here such bytes come out
// as the replacement character.
void print(const karvo::Json& j) {
    std::printf("%s\n", j.dump(-1, ' ', false, karvo::Json::error_handler_t::replace).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    karvo::http::Options options;
    karvo::http::Request request;
    bool stream = false, sink_throws = false;
    std::string to_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the word after the current option and moves the loop's own index past it, so that
        // word is never read as an option itself: in "--body --stream" the body is the text
        // "--stream". With no word left it ends the process with status 2, as a lambda cannot
        // return from main.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
        if (a == "--method") {
            const std::string m = value();
            // The comparison is exact, so any other word, "post" in lower case included, gives
            // GET.
            request.method = m == "HEAD"   ? karvo::http::Method::Head
                             : m == "POST" ? karvo::http::Method::Post
                                           : karvo::http::Method::Get;
        } else if (a == "--body") {
            request.body = value();
        } else if (a == "--header") {
            const std::string h = value();
            const auto colon = h.find(':');
            // Splits at the first colon and trims nothing: "X-A: b:c" gives the name "X-A" and the
            // value " b:c". Without a colon the whole word is the name and the value is empty.
            request.headers.emplace_back(h.substr(0, colon),
                                         colon == std::string::npos ? "" : h.substr(colon + 1));
        } else if (a == "--user-agent") {
            options.user_agent = value();
        } else if (a == "--total-ms") {
            options.total_timeout = std::chrono::milliseconds(std::stol(value()));
        } else if (a == "--connect-ms") {
            options.connect_timeout = std::chrono::milliseconds(std::stol(value()));
        } else if (a == "--stall-s") {
            options.stall_timeout = std::chrono::seconds(std::stol(value()));
        } else if (a == "--max-redirects") {
            options.max_redirects = std::stol(value());
        } else if (a == "--max-time-ms") {
            options.max_time = std::chrono::milliseconds(std::stol(value()));
        } else if (a == "--max-body") {
            options.max_body = std::stoul(value());
        } else if (a == "--max-bytes") {
            // This limit travels with the request, whereas --max-body is one of the client's
            // options.
            request.max_bytes = std::stoull(value());
        } else if (a == "--stream") {
            stream = true;
        } else if (a == "--to-file") {
            to_file = value();
        } else if (a == "--sink-throws") {
            sink_throws = true;
        } else if (!a.starts_with("--") && request.url.empty()) {
            // Only the first plain word is the URL; a second one falls through to the usage
            // message.
            request.url = a;
        } else {
            return usage();
        }
    }
    if (request.url.empty()) return usage();

    const karvo::http::Client client(options);
    // Declared outside the try so that the http::Error handler can still report how much the sink
    // took before the failure. It stays empty, and "received" 0, when no sink of this driver is
    // used.
    std::string streamed;
    try {
        karvo::Json out = karvo::Json::object();
        karvo::http::Response r;
        // The file download is chosen first, so --stream and --sink-throws change nothing beside
        // --to-file.
        if (!to_file.empty()) {
            auto d = karvo::http::download_to_file(client, request, to_file);
            r = d.response;
            out["size"] = d.size;
            out["sha256"] = d.sha256;
        } else if (stream || sink_throws) {
            r = client.download(request, [&](std::string_view piece) {
                // Throws before the append, so the refused piece is not kept in streamed.
                if (sink_throws) throw karvo::IoError::custom("sink refused the data");
                streamed.append(piece);
            });
        } else {
            r = client.send(request);
        }
        out["status"] = r.status;
        out["status_line"] = r.status_line();
        out["url"] = r.url;
        karvo::Json headers = karvo::Json::object();
        // Assigning by name keeps one value for each name: of headers repeated under the same
        // spelling, the last one is printed.
        for (const auto& [n, v] : r.headers) headers[n] = v;
        out["headers"] = headers;
        if (to_file.empty()) out["body"] = stream || sink_throws ? streamed : r.body;
        print(out);
        return 0;
    } catch (const Error& e) {
        print({{"error", kind_name(e.kind())},
               {"message", e.message()},
               {"display", e.to_karvo().message()},
               {"received", streamed.size()}});
        return 1;
    } catch (const karvo::IoError& e) {
        print({{"io_error", e.message()}});
        return 3;
    }
}
