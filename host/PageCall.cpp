/*
 * Calls one function of a plug-in's page over its local HTTP bridge and waits for the result. It
 * reads the current call and event numbers from the session, posts the call under the next number,
 * and takes the result from the reply or, when that is not "done" yet, from the event stream. The
 * call number ties these steps together: it can change during the retries, and the late result is
 * recognised by it.
 */
#include "PageCall.h"

#include <httplib.h>

#include <string>

namespace host
{
juce::var callPageFunction(const juce::String& rootUrl, const juce::String& name,
                           const juce::Array<juce::var>& args, juce::String& error, int timeoutMs)
{
    // Only the bridge's own form of address: http://127.0.0.1:PORT/TOKEN/
    const juce::String prefix = "http://127.0.0.1:";
    // Cut out before the prefix is checked, which does no harm as nothing is used until the test
    // below passes. A rest of "8080/abc/" gives port 8080 and token "abc"; one without a slash
    // gives an empty token and is refused.
    const auto rest = rootUrl.substring(prefix.length());
    const int port = rest.upToFirstOccurrenceOf("/", false, false).getIntValue();
    const auto token = rest.fromFirstOccurrenceOf("/", false, false).upToFirstOccurrenceOf("/", false, false);
    if (!rootUrl.startsWith(prefix) || port <= 0 || port > 65535 || token.isEmpty())
    {
        error = "not a page address: " + rootUrl;
        return {};
    }
    const auto base = ("/" + token + "/").toStdString();
    const auto origin = ("http://127.0.0.1:" + juce::String(port)).toStdString();

    httplib::Client client("127.0.0.1", port);
    // Whole seconds and at least one: 500 ms becomes 1 s and 2500 ms becomes 2 s. The read timeout
    // limits each wait for data, not the whole call.
    const auto seconds = std::max(1, timeoutMs / 1000);
    client.set_connection_timeout(seconds, 0);
    client.set_read_timeout(seconds, 0);

    const auto session = client.Get(base + "session");
    if (!session || session->status != 200)
    {
        // -1 stands for no HTTP response at all.
        error = "the page did not answer " + juce::String(session ? session->status : -1);
        return {};
    }
    const auto where = juce::JSON::parse(juce::String(session->body));
    auto seq = static_cast<juce::int64>(where["nextSeq"]);
    // Taken before the call is posted, so that a result sent before the event stream opens is
    // still among the events asked for.
    const auto lastEvent = static_cast<juce::int64>(where["lastEventId"]);

    // Another client of the page (a browser under test) may take the number first: the
    // bridge ran nothing and names the one it expects, as the page's own script retries.
    const auto post = [&]
    {
        // Owned by the var made from it below. `seq` is captured by reference, so each retry sends
        // the updated number.
        auto* call = new juce::DynamicObject();
        call->setProperty("seq", seq);
        call->setProperty("name", name);
        call->setProperty("args", args);
        const auto body = juce::JSON::toString(juce::var(call), true).toStdString();
        return client.Post(base + "call", httplib::Headers { { "Origin", origin } }, body,
                           "application/json");
    };
    auto answer = post();
    // At most five posts in all. A 409 that names no number leaves the loop and is reported as a
    // refusal below.
    for (int attempt = 0; attempt < 4 && answer && answer->status == 409; ++attempt)
    {
        const auto expected = juce::JSON::parse(juce::String(answer->body))["expected"];
        if (!expected.isInt() && !expected.isInt64() && !expected.isDouble())
            break;
        seq = static_cast<juce::int64>(expected);
        answer = post();
    }
    if (!answer || answer->status != 200)
    {
        error = name + " was refused: " + juce::String(answer ? answer->status : -1) + " " +
                juce::String(answer ? answer->body : std::string());
        return {};
    }
    const auto reply = juce::JSON::parse(juce::String(answer->body));
    if (reply["status"].toString() == "done")
        return reply["result"];

    // A late answer comes as a "result" event with this call's number.
    juce::var result;
    bool found = false;
    std::string stream;
    // Built after the retries, when `seq` is final. The closing comma keeps call 12 from matching
    // the event of call 123.
    const auto marker = ("\"seq\":" + juce::String(seq) + ",").toStdString();
    client.Get(base + ("events?last=" + juce::String(lastEvent)).toStdString(),
               [&](const char* data, size_t length)
               {
                   // Data arrives in arbitrary pieces, so it is collected until a blank line
                   // completes an event; an unfinished rest waits for the next piece. The
                   // `continue` below still runs the loop's erase step, which drops the event just
                   // examined.
                   stream.append(data, length);
                   for (size_t end; (end = stream.find("\n\n")) != std::string::npos;
                        stream.erase(0, end + 2))
                   {
                       const auto event = stream.substr(0, end);
                       const auto at = event.find("data:");
                       if (event.find("event: result") == std::string::npos || at == std::string::npos ||
                           event.find(marker) == std::string::npos)
                           continue;
                       result = juce::JSON::parse(juce::String(event.substr(at + 5)))["result"];
                       found = true;
                       // Ends the request early. That makes Get report a failure, which is why
                       // `found` and not its return value decides.
                       return false;
                   }
                   return true;
               });
    // The stream ended or timed out without this call's event.
    if (!found)
        error = name + " never answered";
    return result;
}
} // namespace host
