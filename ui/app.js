// Minimal page: shows the status through the bridge until the real front end lands.
"use strict";
const words = {
  logged_out: "未登录",
  linking: "正在登录…",
  connecting: "正在连接…",
  online: "已连接",
};
function show(status) {
  document.getElementById("status").textContent = words[status.state] || status.state;
  document.getElementById("code").textContent = status.state === "linking" ? status.code : "";
  document.getElementById("login").hidden = status.state !== "logged_out";
}
window.handBridge.listen((ev) => {
  if (ev.type === "status") show(ev.status);
});
document.getElementById("login").addEventListener("click", () => {
  window.handBridge.invoke("login", {}).catch((e) => {
    document.getElementById("code").textContent = e;
  });
});
window.handBridge.invoke("get_state", {}).then((st) => show(st.status));
