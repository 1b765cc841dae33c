#include "ui/dashboard/topology_panel.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <set>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_icons.h"
#include "ui/dashboard/dashboard_text.h"

namespace {

const QColor red{0xFF, 0x52, 0x52};
const QColor dark{0x1A, 0x1A, 0x1A};
const QColor lightGrey{0xC0, 0xC0, 0xC0};

// The large faint hub shown instead of a list when no nodes are known.
class HubPlaceholder : public QWidget {
public:
    explicit HubPlaceholder(QWidget* parent) : QWidget(parent) { setFixedHeight(180); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const double size = 96;
        drawDashIcon(p, QRectF((width() - size) / 2, (height() - size) / 2, size, size), DashIcon::hub,
                     QColor(0, 0, 0, 20));
    }
};

}  // namespace

// One node: a coloured bar at the left edge, a server icon, "Server k" over the address, a state icon.
class NodeRow : public QWidget {
public:
    explicit NodeRow(QWidget* parent) : QWidget(parent) { setFixedHeight(52); }
    void setNode(const TopologyNode& node) {
        if (node == _node) return;
        _node = node;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool error = _node.status == NodeStatus::error;
        const QColor accent = error ? red : _node.status == NodeStatus::ok ? dark : lightGrey;
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath outline;
        outline.addRoundedRect(box, 8, 8);
        p.fillPath(outline, error ? dash::lightRed() : QColor(0xF5, 0xF5, 0xF5));
        p.strokePath(outline, QPen(error ? dash::redBorder() : QColor(0, 0, 0, 15), 1));
        p.save();
        p.setClipPath(outline);
        p.fillRect(QRectF(0, 0, 3, height()), accent);
        p.restore();

        drawDashIcon(p, QRectF(14, (height() - 20) / 2.0, 20, 20), DashIcon::server,
                     error ? red : QColor(0x55, 0x55, 0x55));
        const double textLeft = 44;
        const double textRight = width() - 40;
        const QFont labelFont = sansStyle(13, 600, dark).font();
        const QFont addressFont = monoStyle(11, 400, QColor(0x99, 0x99, 0x99)).font();
        p.setFont(labelFont);
        p.setPen(error ? red : dark);
        p.drawText(QRectF(textLeft, 8, textRight - textLeft, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   _node.label);
        p.setFont(addressFont);
        p.setPen(QColor(0x99, 0x99, 0x99));
        const QString address =
            QFontMetrics(addressFont).elidedText(_node.address, Qt::ElideMiddle, int(textRight - textLeft));
        p.drawText(QRectF(textLeft, 27, textRight - textLeft, 16), Qt::AlignLeft | Qt::AlignVCenter, address);

        const DashIcon stateIcon = error ? DashIcon::cancel
                                   : _node.status == NodeStatus::ok ? DashIcon::checkFilled
                                                                    : DashIcon::circle;
        drawDashIcon(p, QRectF(width() - 32, (height() - 20) / 2.0, 20, 20), stateIcon, accent);
    }

private:
    TopologyNode _node;
};

std::vector<TopologyNode> topologyNodes(const PrototypePageState& state) {
    std::vector<std::string> addresses = state._clusterIps;
    if (addresses.empty() && state._ipCount)
        for (int k = 1; k <= *state._ipCount; ++k) addresses.push_back("node-" + std::to_string(k));

    std::set<std::string> failing;
    for (const auto& issue : state._issues)
        for (const auto& node : issue.nodes) failing.insert(state._resolveNodeIp(node));
    const bool agentsRunning = state._actionStates.at(FlowAction::startAgents) == ActionState::completed;

    std::vector<TopologyNode> nodes;
    nodes.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const NodeStatus status = failing.count(addresses[i]) ? NodeStatus::error
                                  : agentsRunning             ? NodeStatus::ok
                                                              : NodeStatus::pending;
        nodes.push_back({QStringLiteral("Server %1").arg(i + 1), dash::qs(addresses[i]), status});
    }
    return nodes;
}

TopologyPanel::TopologyPanel(QWidget* parent) : SectionPanel(QStringLiteral("Cluster Topology"), parent) {
    setObjectName(QStringLiteral("topologyPanel"));
    _subtitle = dash::makeLabel(QStringLiteral("No nodes uploaded"), sansStyle(12, 400, QColor(0x99, 0x99, 0x99)));
    body()->addWidget(_subtitle);
    _hub = new HubPlaceholder(this);
    body()->addWidget(_hub);
    _list = new QWidget(this);
    auto* rows = new QVBoxLayout(_list);
    rows->setContentsMargins(0, 4, 0, 0);
    rows->setSpacing(4);
    body()->addWidget(_list);
    _list->hide();
}

QString TopologyPanel::subtitle() const { return _subtitle->text(); }

std::vector<TopologyNode> TopologyPanel::shownRows() const { return {_shown.rbegin(), _shown.rend()}; }

void TopologyPanel::refresh(const PrototypePageState& state) {
    Inputs inputs{state._clusterIps, state._ipCount, {},
                  state._actionStates.at(FlowAction::startAgents) == ActionState::completed};
    for (const auto& issue : state._issues) inputs.issueNodes.push_back(issue.nodes);
    if (inputs == _inputs) return;
    _inputs = std::move(inputs);
    std::vector<TopologyNode> nodes = topologyNodes(state);
    if (nodes == _shown) return;
    const std::size_t n = nodes.size();
    dash::setText(_subtitle, n == 0   ? QStringLiteral("No nodes uploaded")
                             : n == 1 ? QStringLiteral("1 node")
                                      : QStringLiteral("%1 nodes").arg(n));
    _hub->setVisible(n == 0);
    _list->setVisible(n > 0);
    auto* layout = static_cast<QVBoxLayout*>(_list->layout());
    while (_rows.size() < n) {
        _rows.push_back(new NodeRow(_list));
        layout->addWidget(_rows.back());
    }
    while (_rows.size() > n) {
        delete _rows.back();
        _rows.pop_back();
    }
    // Reverse order: the last node at the top.
    for (std::size_t i = 0; i < n; ++i) _rows[i]->setNode(nodes[n - 1 - i]);
    _shown = std::move(nodes);
}
