#pragma once

// The page of tests/page on a ManualClock with its fake facade, and the real dashboard over it,
// shown on the offscreen platform.

#include <QCoreApplication>
#include <memory>

#include "page/page_fixture.h"
#include "ui/dashboard/dashboard_view.h"

namespace dashboard_testing {

class DashboardFixture : public page_testing::PageFixture {
protected:
    DashboardFixture() {
        page->_showWizard = false;  // handed over: the dashboard is settled
        page->_sessionId = "sess-1";
        view = std::make_unique<DashboardView>(*page);
        view->resize(1400, 1175);
        view->show();
        sync();
    }
    ~DashboardFixture() override { view.reset(); }

    // Lets the gathered changes reach the widgets, as the next frame would.
    void sync() {
        QCoreApplication::processEvents();
        view->refresh();
    }

    void acceptList(std::vector<std::string> ips) {
        page->_clusterIps = ips;
        page->_ipCount = static_cast<int>(ips.size());
        page->_ipListFileName = "nodes.txt";
    }

    std::unique_ptr<DashboardView> view;
};

}  // namespace dashboard_testing
