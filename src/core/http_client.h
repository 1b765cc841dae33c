#pragma once

// Placeholder until the HTTP client lands: the cloud and A2A clients share one HTTP layer here.
class HttpClient;
