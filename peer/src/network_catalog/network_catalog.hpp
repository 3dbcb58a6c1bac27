#pragma once
// The network model catalog: the merge of what swarm and cluster peers
// advertise, its views for the local proxy, and the chat model list.
#include "network_catalog/catalog_entry.hpp"
#include "network_catalog/catalog_merge.hpp"
#include "network_catalog/catalog_views.hpp"
#include "network_catalog/chat_models.hpp"
