// One payload of every command and event type, each in the exact compact form
// its record writes, in catalogue order. The catalogue tests round-trip them
// and the fuzz corpus is seeded with them.
#pragma once

#include <string_view>

namespace zark::samples {

// type names the command or event, and payload holds its JSON text. Both point into string
// literals, so the arrays own nothing and stay valid for the whole program.
struct Sample {
  std::string_view type;
  // Written without whitespace between tokens and with the writer's escapes, such as a backslash
  // before a quote, so it can be compared with written text byte for byte.
  std::string_view payload;
};

inline constexpr Sample kCommands[] = {
    {"task.question.reply",
     R"({"threadId":"th1","turnId":"tu1","requestId":"rq1","questionHash":"qh","answers":{"q1":"Yes"},"selectedOptions":{"q2":["a","b"]},"customText":{"q2":"more"}})"},
    {"task.evidence", R"({"threadId":"th1","turnId":"tu1"})"},
    {"recovery.manage",
     R"({"operation":"restore","threadId":"th1","id":"rc1","revision":3,"backupRoots":["/tmp/a"],"fileIndex":2,"source":"backup","chunk":1,"sha256":"abc"})"},
    {"client.hello",
     R"({"supportedVersions":["1.0","1.1"],"appVersion":"2.3.0","platform":"linux","requestedProfile":"local","nonce":"n-1"})"},
    {"health.check", R"({})"},
    {"session.open", R"({"profile":"cloud"})"},
    {"session.close", R"({})"},
    {"thread.create", R"({"title":"Plan","cwd":"/work"})"},
    {"thread.list", R"({"limit":20,"cursor":"c1"})"},
    {"thread.read",
     R"({"threadId":"th1","outputManifestTurnId":"tu1","taskHistoryBefore":"h1","taskHistoryOnly":true,"taskActivityTurnId":"tu2","taskActivityBefore":9,"eventReplayTurnId":"tu3","eventReplayAfterSequence":4,"eventReplayThroughSequence":18446744073709551615})"},
    {"thread.rename", R"({"threadId":"th1","title":"New \"name\""})"},
    {"thread.delete", R"({"threadId":"th1"})"},
    {"thread.truncate", R"({"threadId":"th1","fromMessageId":"m1"})"},
    {"thread.merge",
     R"({"threadId":"th1","title":"Merged","messages":[{"questionRequestId":"rq1","turnId":"tu1","partial":true,"id":"m1","role":"user","text":"héllo\n\u0001","createdAt":"2026-01-01T00:00:00Z","planOnly":false}]})"},
    {"thread.search", R"({"query":"needle","limit":5})"},
    {"turn.create",
     R"({"browserTaskToken":"tok","threadId":"th1","input":"do it","workflowInstructions":"w","memoryInstructions":"m","memoryContextKey":"k","cwd":"/work","workType":"project","attachmentPaths":["/a.txt"],"sandboxMode":"workspace-write","savedSubagents":[{"name":"reviewer","role":"Reviews code"}]})"},
    {"turn.interrupt", R"({"threadId":"th1","turnId":"tu1"})"},
    {"turn.steer", R"({"threadId":"th1","turnId":"tu1","input":"also this"})"},
    {"turn.resume", R"({"threadId":"th1","turnId":"tu1","discard":true})"},
    {"subagent.start",
     R"({"childId":"child-1","toolCallId":"call-1","agentName":"reviewer","role":"Reviews","task":"Review the diff"})"},
    {"subagent.observe", R"({"childId":"child-1","afterSequence":3,"limit":50})"},
    {"subagent.stop", R"({"childId":"child-1"})"},
    {"child.interaction.respond",
     R"({"childId":"child-1","childSessionId":"cs1","childThreadId":"ct1","childTurnId":"cu1","kind":"approval","requestId":"rq1","approvalId":"ap1","requestHash":"0000000000000000000000000000000000000000000000000000000000000000","actionHash":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","selectedOptions":{"q1":["a"]},"customText":{"q1":"t"},"decision":"allow_turn"})"},
    {"approval.resolve", R"({"approvalId":"ap1","actionHash":"h","decision":"cancel_turn"})"},
    {"approval.revoke", R"({"ruleId":"r1","threadId":"th1","turnId":"tu1"})"},
    {"context.revoke", R"({"grantPath":"/home/u/project"})"},
    {"output.capture", R"({"threadId":"th1","turnId":"tu1","relativePath":"out/report.pdf"})"},
    {"output.list", R"({"threadId":"th1"})"},
    {"output.read", R"({"threadId":"th1","turnId":"tu1","outputId":"o1","chunkIndex":2})"},
    {"output.ack", R"({"threadId":"th1","turnId":"tu1","outputId":"o1","sha256":"abc"})"},
    {"browser.op.result",
     R"({"ok":true,"error":"e","snapshot":"s","filename":"f.png","bytes":12,"tabs":[{"id":"t1","host":"example.org","title":"Example"}]})"},
};

// Several events nest whole records. approval.requested carries a file_write action with
// camel-case keys, while the command action inside child.interaction.requested keeps cwd_alias in
// snake case beside a full approval request under request. browser.op sets every optional member,
// so this sample covers the form with nothing omitted.
inline constexpr Sample kEvents[] = {
    {"task.question.requested",
     R"({"requestId":"rq1","questionHash":"qh","questions":[{"id":"q1","header":"Pick","question":"Which?","options":[{"label":"A","description":"first","value":"a"}],"multiSelect":false,"customInput":{"placeholder":"other"}}],"expiresAt":"2026-01-01T00:10:00Z","text":"Which?"})"},
    {"task.question.submitted",
     R"({"requestId":"rq1","questionHash":"qh","status":"submitted","messageId":"m1","text":"A"})"},
    {"task.question.answered",
     R"({"requestId":"rq1","questionHash":"qh","status":"answered","messageId":"m1","text":"A"})"},
    {"task.question.closed", R"({"requestId":"rq1","questionHash":"qh","status":"expired","messageId":"","text":""})"},
    {"host.hello",
     R"({"selectedVersion":"1.1","hostVersion":"0.1.0","runtimeVersion":"0.152.1","capabilities":["threads","turns"],"effectiveNetworkProfile":"local","policyDigest":"pd","nonceProof":"np"})"},
    {"session.ready", R"({"policyDigest":"pd","capabilities":["threads"],"networkProfile":"local"})"},
    {"runtime.status", R"({"status":"degraded","detail":"slow","modelKind":"local","modelId":"m"})"},
    {"thread.created", R"({"threadId":"th1"})"},
    {"turn.started", R"({"threadId":"th1","turnId":"tu1"})"},
    {"message.delta", R"({"text":"Hel"})"},
    {"message.completed", R"({"text":"Hello, wörld\t/"})"},
    {"subagent.started",
     R"({"childId":"child-1","agentName":"reviewer","status":"queued","createdAt":1700000000,"updatedAt":1700000000})"},
    {"subagent.updated",
     R"({"childId":"child-1","agentName":"reviewer","status":"running","createdAt":1700000000,"updatedAt":1700000005,"progress":"half"})"},
    {"subagent.finished",
     R"({"childId":"child-1","agentName":"reviewer","status":"failed","createdAt":1700000000,"updatedAt":1700000009,"finalText":"gave up","errorCode":"failed"})"},
    {"task.activity", R"({"activityId":"a1","kind":"command","state":"running"})"},
    {"approval.requested",
     R"({"previewComplete":true,"approvalId":"ap1","category":"file_write","risk":"high","humanSummary":"Write a file","structuredAction":{"kind":"file_write","pathAlias":"ws/a.txt","unifiedDiff":"@@","diffDigest":"dd","recoveryId":"r","changeKind":"update"},"actionHash":"ah","expiresAt":"2026-01-01T00:10:00Z","allowedDecisions":["allow_once","deny","cancel_turn"]})"},
    {"approval.resolved", R"({"approvalId":"ap1","actionHash":"ah","decision":"deny"})"},
    {"child.interaction.requested",
     R"({"childId":"child-1","childSessionId":"cs1","childThreadId":"ct1","childTurnId":"cu1","kind":"approval","request":{"previewComplete":false,"approvalId":"ap1","category":"command","risk":"medium","humanSummary":"Run ls","structuredAction":{"kind":"command","argv":["ls","-l"],"cwd_alias":"ws"},"actionHash":"ah","expiresAt":"2026-01-01T00:10:00Z","allowedDecisions":["allow_once","deny"]},"approvalId":"ap1","actionHash":"ah","text":"Run ls","expiresAt":"2026-01-01T00:10:00Z","allowedDecisions":["allow_once","deny"]})"},
    {"child.interaction.resolved",
     R"({"childId":"child-1","childSessionId":"cs1","childThreadId":"ct1","childTurnId":"cu1","kind":"question","requestId":"rq1","requestHash":"rh","selectedOptions":{"q1":["a"]},"customText":{"q1":"t"}})"},
    {"turn.completed",
     R"({"threadId":"th1","turnId":"tu1","outcome":"completed","fileChanges":[{"displayName":"a.txt","changeKind":"update","diff":"@@","contentText":"x","contentSha256":"s","outputPath":"o"}],"publishedOutputs":[{"outputId":"o1","threadId":"th1","turnId":"tu1","relativePath":"r.pdf","mimeType":"application/pdf","sizeBytes":10,"sha256":"s"}]})"},
    {"turn.failed", R"({"threadId":"th1","turnId":"tu1","code":"RUNTIME_EXITED","safeMessage":"The runtime stopped"})"},
    {"browser.op",
     R"({"op":"scroll","ref":"r1","url":"https://example.org/","text":"t","deltaY":-120,"timeoutMs":5000,"fileId":"f1"})"},
};

}  // namespace zark::samples
