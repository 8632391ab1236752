/*
 * Joins live instrument data and an optional stored recording to the HTTP server. Each port gets a
 * device and a trace at the same index; the caller feeds both as sinks, and the page handlers read
 * them back on request. The handlers capture this, so the object must stay in place, and what they
 * read must exist before the server starts and outlive it.
 */
#include "service.hpp"

#include "pages.hpp"
#include "reader.hpp"

namespace record {

LiveService::LiveService(const ServeAddress &at,
                         const std::vector<std::optional<std::string>> &ports,
                         const std::string &webConfig, unsigned descriptorsKept,
                         const std::vector<std::string> &stored, bool growing,
                         const PartNames *storeParts) {
    // A growing recording counts as served even with no stored files yet, provided storeParts is
    // given.
    const bool served = !stored.empty() || (growing && storeParts != nullptr);
    try {
        if (served) stored_ = std::make_unique<StoredRecording>(stored, growing, storeParts);
    } catch (const store::StoreError &e) {
        // Callers thus see one error type, whether the store or the address fails.
        throw ServeError(e.what());
    }
    for (const auto &p : ports) {
        devices_.push_back(std::make_unique<LiveDevice>(p.value_or("")));
        traces_.push_back(std::make_unique<LiveTrace>());
    }
    // Views and snapshots are both built in port order, so entry i of each belongs to the same
    // instrument.
    const auto events = [this](double window, int columns) {
        std::vector<LiveView> views;
        for (const auto &t : traces_) views.push_back(t->view(window, columns));
        return renderLiveEvent(snapshots(false), views, window, columns);
    };
    Server::Pages pages;
    pages[endpointIndex("/metrics")] =
        Server::Page{[this] { return renderMetrics(snapshots(true), processFigures()); }};
    // fromStore is copied because the handler outlives this constructor. With files and growing
    // false, / gives the stored page; with growing true it gives the live one, and /view still
    // gives the stored page.
    pages[endpointIndex("/")] = Server::Page{[fromStore = served && !growing] {
        return std::string(fromStore ? kStoredPage : kLivePage);
    }};
    pages[endpointIndex("/view")] = Server::Page{[] { return std::string(kStoredPage); }};
    pages[endpointIndex("/devices")] =
        Server::Page{[this] { return renderDevicesPage(snapshots(false)); }};
    pages[endpointIndex("/events")] = Server::Events{events};
    pages[endpointIndex("/chart.js")] =
        Server::File{QUELTA_CHARTJS_PATH, "the chart library is missing: install libjs-chart.js\n"};
    if (stored_) {
        // The stored recording is read on the server's query thread alone.
        pages[endpointIndex("/stored")] = Server::Query{[this](const Server::Parameters &) {
            return Server::Reply{200, stored_->describe()};
        }};
        pages[endpointIndex("/columns")] =
            Server::Query{[this](const Server::Parameters &q) { return stored_->columns(q); }};
        pages[endpointIndex("/figures")] =
            Server::Query{[this](const Server::Parameters &q) { return stored_->figures(q); }};
    } else {
        // With no recording, /stored still answers 200 with an empty list, while /columns and
        // /figures answer 404.
        pages[endpointIndex("/stored")] = Server::Query{[](const Server::Parameters &) {
            return Server::Reply{200, "{\"closed\":false,\"instruments\":[]}\n"};
        }};
        const Server::Query none = [](const Server::Parameters &) {
            return Server::Reply{404,
                                 "no stored recording is served: serve one with --from FILE.qrec "
                                 "--serve [ADDR:]PORT\n"};
        };
        pages[endpointIndex("/columns")] = none;
        pages[endpointIndex("/figures")] = none;
    }
    // Comes last because the server answers requests from here on.
    server_.emplace(at, std::move(pages), webConfig, descriptorsKept);
}

LiveService::~LiveService() {
    stop();  // before the devices its pages read
}

// An index beyond the ports throws std::out_of_range. The service keeps ownership of both sinks.
std::vector<Sink *> LiveService::watchers(std::size_t i) {
    return {devices_.at(i).get(), traces_.at(i).get()};
}

// Only /metrics passes true; /devices and /events pass false.
std::vector<DeviceSnapshot> LiveService::snapshots(bool newWindow) {
    std::vector<DeviceSnapshot> out;
    for (const auto &d : devices_) out.push_back(d->snapshot(newWindow));
    return out;
}

}  // namespace record
