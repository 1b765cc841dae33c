#pragma once

// The endpoint groups of the service. Each add* function registers its routes on the server; the
// handlers share the context, which outlives the server.

#include "cloud/store.h"
#include "server_kit/http_server.h"

namespace zarvo_cloud {

class KnowledgeBase;
class ContainerStore;
class ModelStore;

struct Context {
    Store& db;
    const KnowledgeBase& knowledgeBase;
    ContainerStore& containers;
    ModelStore& models;
};

void addSessionRoutes(server_kit::Server& server, Context& context);
void addResultRoutes(server_kit::Server& server, Context& context);
void addDiagnosticRoutes(server_kit::Server& server, Context& context);
void addSuggestionRoutes(server_kit::Server& server, Context& context);
void addReportRoutes(server_kit::Server& server, Context& context);
void addContainerRoutes(server_kit::Server& server, Context& context);
void addModelRoutes(server_kit::Server& server, Context& context);

}  // namespace zarvo_cloud
