<%@ page session="false" contentType="text/plain; charset=ISO-8859-1" import="java.util.*" %><%--
  The management server of the AJP13 tests: answers with a record of what
  the request carried, one "name=value" line each, the request body last;
  the query's "status" and "hdr" (Name:Value, repeated) script the answer.
--%><%
    byte[] body = request.getInputStream().readAllBytes();
    String status = request.getParameter("status");
    if (status != null) response.setStatus(Integer.parseInt(status));
    String[] hdrs = request.getParameterValues("hdr");
    if (hdrs != null) {
        for (String h : hdrs) {
            int colon = h.indexOf(':');
            response.addHeader(h.substring(0, colon), h.substring(colon + 1));
        }
    }
    StringBuilder r = new StringBuilder();
    r.append("secure=").append(request.isSecure()).append('\n');
    r.append("scheme=").append(request.getScheme()).append('\n');
    r.append("server=").append(request.getServerName()).append('\n');
    r.append("port=").append(request.getServerPort()).append('\n');
    r.append("remote=").append(request.getRemoteAddr()).append('\n');
    r.append("remote_host=").append(request.getRemoteHost()).append('\n');
    r.append("method=").append(request.getMethod()).append('\n');
    r.append("uri=").append(request.getRequestURI()).append('\n');
    r.append("query=").append(request.getQueryString()).append('\n');
    r.append("ssl_session=").append(request.getAttribute("jakarta.servlet.request.ssl_session_id")).append('\n');
    for (Enumeration<String> names = request.getHeaderNames(); names.hasMoreElements();) {
        String name = names.nextElement();
        r.append("header ").append(name).append('=').append(request.getHeader(name)).append('\n');
    }
    r.append("body_length=").append(body.length).append('\n');
    r.append("body=").append(new String(body, "ISO-8859-1"));
    out.print(r);
%>