// The site's own script, in place of the one its generator ships, which
// loads its libraries from the network: each page's table of contents, a
// copy button on every code block, and a search of the site's index. It
// needs nothing outside the site, so the pages work offline, opened from
// the disk. The index comes as a script (search-index.js), as a page read
// from the disk may not fetch a file.
(function () {
  "use strict";
  var root = document.currentScript.getAttribute("src").replace(/site\.js$/, "");

  // "On this page": the main part's second- and third-level headings.
  function tableOfContents() {
    var nav = document.getElementById("toc");
    if (!nav) return;
    var list = document.createElement("ul");
    list.className = "nav nav-pills flex-column";
    var last = null;
    document.querySelectorAll("main h2, main h3").forEach(function (heading) {
      var id = heading.id || (heading.parentElement && heading.parentElement.id);
      if (!id) return;
      var link = document.createElement("a");
      link.className = "nav-link";
      link.href = "#" + id;
      link.textContent = heading.textContent.trim();
      var item = document.createElement("li");
      item.className = "nav-item";
      item.appendChild(link);
      if (heading.tagName === "H3" && last) {
        var sub = last.querySelector("ul") || last.appendChild(document.createElement("ul"));
        sub.className = "nav nav-pills flex-column";
        sub.appendChild(item);
      } else {
        list.appendChild(item);
        last = item;
      }
    });
    if (!list.children.length) return;
    nav.appendChild(list);
    if (window.bootstrap && bootstrap.ScrollSpy) {
      new bootstrap.ScrollSpy(document.body, { target: "#toc" });
    }
  }

  // A button that copies a code block's code, without its output lines.
  function copyButtons() {
    document.querySelectorAll("div.sourceCode").forEach(function (block) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn-primary btn-copy-ex";
      button.title = "Copy to clipboard";
      button.setAttribute("aria-label", "Copy to clipboard");
      button.innerHTML = "<i class='fa fa-copy'></i>";
      button.addEventListener("click", function () {
        var code = block.textContent.replace(/\n#>[^\n]*/g, "");
        var done = function () { button.title = "Copied!"; };
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(code).then(done, function () { copyBySelection(code); });
        } else {
          copyBySelection(code);
          done();
        }
      });
      block.classList.add("hasCopyButton");
      block.insertBefore(button, block.firstChild);
    });
  }

  function copyBySelection(text) {
    var area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    document.body.removeChild(area);
  }

  // Entries of the index whose words hold every word of the query, those
  // that name it in their heading first.
  function matches(index, query) {
    var words = query.toLowerCase().split(/\s+/).filter(Boolean);
    var found = [];
    index.forEach(function (entry) {
      if (!entry.path || !entry.path.length) return;
      var heading = ((entry.title || "") + " " + (entry.what || "")).toLowerCase();
      var all = heading + " " + (entry.text || "").toLowerCase() + " " +
        (entry.code || "").toLowerCase();
      if (words.every(function (w) { return all.indexOf(w) >= 0; })) {
        var named = words.every(function (w) { return heading.indexOf(w) >= 0; });
        found.push({ entry: entry, rank: named ? 0 : 1 });
      }
    });
    found.sort(function (a, b) { return a.rank - b.rank; });
    return found.slice(0, 20).map(function (f) { return f.entry; });
  }

  function search() {
    var input = document.getElementById("search-input");
    if (!input) return;
    var menu = document.createElement("div");
    menu.className = "dropdown-menu";
    menu.style.maxHeight = "60vh";
    menu.style.overflowY = "auto";
    input.parentNode.style.position = "relative";
    input.parentNode.appendChild(menu);
    var load = function (then) {
      if (window.gavrelSearchIndex) return then();
      var script = document.createElement("script");
      script.src = root + "search-index.js";
      script.onload = then;
      document.head.appendChild(script);
    };
    input.addEventListener("input", function () {
      var query = input.value.trim();
      if (query.length < 2) {
        menu.classList.remove("show");
        return;
      }
      load(function () {
        menu.innerHTML = "";
        var found = matches(window.gavrelSearchIndex, query);
        if (!found.length) {
          var none = document.createElement("span");
          none.className = "dropdown-item-text";
          none.textContent = "No results found.";
          menu.appendChild(none);
        }
        found.forEach(function (entry) {
          var link = document.createElement("a");
          link.className = "dropdown-item";
          link.href = root + entry.path.replace(/^\//, "") + "#" + entry.id;
          link.textContent = [entry.title, entry.previous_headings, entry.what]
            .filter(function (part, i, parts) { return part && parts.indexOf(part) === i; })
            .join(" > ");
          menu.appendChild(link);
        });
        menu.classList.add("show");
      });
    });
    input.addEventListener("keydown", function (event) {
      if (event.key === "Enter") {
        event.preventDefault();
        var first = menu.querySelector("a");
        if (first) window.location.href = first.href;
      }
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    tableOfContents();
    copyButtons();
    search();
    if (window.bootstrap) {
      document.querySelectorAll('[data-bs-toggle="popover"]').forEach(function (el) {
        new bootstrap.Popover(el, { container: "body", html: true, trigger: "focus",
                                    placement: "top", sanitize: false });
      });
      document.querySelectorAll('[data-bs-toggle="tooltip"]').forEach(function (el) {
        new bootstrap.Tooltip(el);
      });
    }
  });
})();
