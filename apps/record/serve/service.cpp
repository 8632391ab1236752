#include "service.hpp"

#include "pages.hpp"

namespace record {

LiveService::LiveService(const ServeAddress &at,
                         const std::vector<std::optional<std::string>> &ports,
                         const std::string &webConfig, unsigned descriptorsKept) {
    for (const auto &p : ports) {
        devices_.push_back(std::make_unique<LiveDevice>(p.value_or("")));
        traces_.push_back(std::make_unique<LiveTrace>());
    }
    const auto events = [this](double window, int columns) {
        std::vector<LiveView> views;
        for (const auto &t : traces_) views.push_back(t->view(window, columns));
        return renderLiveEvent(snapshots(false), views, window, columns);
    };
    Server::Pages pages;
    pages[endpointIndex("/metrics")] =
        Server::Page{[this] { return renderMetrics(snapshots(true), processFigures()); }};
    pages[endpointIndex("/")] = Server::Page{[] { return std::string(kLivePage); }};
    pages[endpointIndex("/devices")] =
        Server::Page{[this] { return renderDevicesPage(snapshots(false)); }};
    pages[endpointIndex("/events")] = Server::Events{events};
    pages[endpointIndex("/chart.js")] =
        Server::File{QUELTA_CHARTJS_PATH, "the chart library is missing: install libjs-chart.js\n"};
    server_.emplace(at, std::move(pages), webConfig, descriptorsKept);
}

LiveService::~LiveService() {
    stop();  // before the devices its pages read
}

std::vector<Sink *> LiveService::watchers(std::size_t i) {
    return {devices_.at(i).get(), traces_.at(i).get()};
}

std::vector<DeviceSnapshot> LiveService::snapshots(bool newWindow) {
    std::vector<DeviceSnapshot> out;
    for (const auto &d : devices_) out.push_back(d->snapshot(newWindow));
    return out;
}

}  // namespace record
