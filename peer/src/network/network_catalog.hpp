#pragma once
// The network model catalog: the merge of what swarm and cluster peers
// advertise, its views for the local proxy, and the chat model list.
#include "network/catalog_entry.hpp"
#include "network/catalog_merge.hpp"
#include "network/catalog_views.hpp"
#include "network/chat_models.hpp"
