#pragma once

#include <QString>
#include <optional>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/dashboard/section_panel.h"

class PrototypePageState;
class QLabel;

enum class NodeStatus { pending, ok, error };

// One node of the topology list as the panel shows it.
struct TopologyNode {
    QString label;    // "Server {k}"
    QString address;  // the listed address, or "node-{k}"
    NodeStatus status = NodeStatus::pending;
    bool operator==(const TopologyNode&) const = default;
};

// The nodes in list order with their states: red when an issue names them, ready once the agents run.
std::vector<TopologyNode> topologyNodes(const PrototypePageState& state);

// "Cluster Topology": one row per node, the last node at the top.
class TopologyPanel : public SectionPanel {
public:
    explicit TopologyPanel(QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);
    QString subtitle() const;
    // Rows top to bottom as drawn.
    std::vector<TopologyNode> shownRows() const;

private:
    QLabel* _subtitle;
    QWidget* _hub;
    QWidget* _list;
    std::vector<class NodeRow*> _rows;
    std::vector<TopologyNode> _shown;
    // What the rows were derived from, so an unchanged page costs no rebuild of 512 rows per event.
    struct Inputs {
        std::vector<std::string> clusterIps;
        std::optional<int> ipCount;
        std::vector<std::vector<std::string>> issueNodes;
        bool agentsRunning = false;
        bool operator==(const Inputs&) const = default;
    };
    std::optional<Inputs> _inputs;
};
