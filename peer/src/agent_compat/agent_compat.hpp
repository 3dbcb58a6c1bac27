#pragma once
// The agent request adapter as the local proxy uses it:
//  - normalize_agent_request: any chat/Responses/agent body into a chat-completions
//    body, with stream usage and the generation defaults applied, plus its debug record;
//  - repair_text_tool_calls and chat_completion_to_response for whole replies,
//    collapse_chat_stream for a stream collected into one reply;
//  - AgentStreamPipeline (or rewrite_agent_stream_line / close_agent_stream) for
//    streamed replies, line by line;
//  - AgentDebugStore and handle_debug_agent for GET /debug/agent;
//  - parse_json_value to read request and reply bodies (bounded nesting).
#include "agent_compat/debug_records.hpp"
#include "agent_compat/debug_store.hpp"
#include "agent_compat/json_value.hpp"
#include "agent_compat/message_text.hpp"
#include "agent_compat/request_normalize.hpp"
#include "agent_compat/request_shaping.hpp"
#include "agent_compat/responses_reply.hpp"
#include "agent_compat/stream_collapse.hpp"
#include "agent_compat/stream_pipeline.hpp"
#include "agent_compat/stream_rewrite.hpp"
#include "agent_compat/tool_call_detect.hpp"
#include "agent_compat/tool_call_repair.hpp"
