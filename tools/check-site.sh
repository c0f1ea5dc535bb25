#!/usr/bin/env bash
# Builds the site (tools/site.R: fails on an example or article that errors)
# and looks at it as a reader would, offline: the home page, the reference
# index, blend_at()'s and screen_secondary()'s pages and every article are
# opened in headless Chromium, which takes a screenshot and dumps the DOM of
# each. Fails on a page that is blank or unstyled (its Bootstrap 5
# stylesheet not a local file that exists, its main part without text, its
# screenshot of one colour or without the navbar's colour), on a reference
# page whose examples show no output (or, for a plot method, no plot), on a
# page that shows a formula as TeX or has an empty table of contents, on
# any page that loads a script, stylesheet or image from outside the site,
# and on a relative link or source in any page of the site that names no
# file. The screenshots and DOMs stay in the folder the step prints.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

if ! command -v chromium >/dev/null 2>&1 ||
   ! Rscript -e 'quit(status = !all(vapply(c("pkgdown", "png", "fontawesome"), requireNamespace,
                                           logical(1), quietly = TRUE)))' >/dev/null 2>&1; then
  apt-get update -qq
  apt-get install -y -qq chromium r-cran-pkgdown r-cran-png r-cran-fontawesome >/dev/null
fi

Rscript tools/site.R

out=$(mktemp -d "${TMPDIR:-/tmp}/gavrel-site-check.XXXXXX")
echo "screenshots and DOMs in $out"
profile="$out/chromium-profile"
mkdir "$profile"
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$profile")
# Chromium's sandbox refuses to run as root
if [ "$(id -u)" = 0 ]; then flags+=(--no-sandbox); fi

pages=(index.html reference/index.html reference/blend_at.html reference/screen_secondary.html)
for article in docs/articles/*.html; do
  [ "$(basename "$article")" = index.html ] || pages+=("articles/$(basename "$article")")
done
for page in "${pages[@]}"; do
  name=${page//\//_}
  name=${name%.html}
  url="file://$(pwd)/docs/$page"
  chromium "${flags[@]}" --window-size=1280,1600 --screenshot="$out/$name.png" "$url" \
    >"$out/$name.log" 2>&1
  chromium "${flags[@]}" --dump-dom "$url" >"$out/$name.dom.html" 2>>"$out/$name.log"
done

Rscript - "$out" "${pages[@]}" <<'EOF'
args <- commandArgs(TRUE)
out <- args[1]
pages <- args[-1]
problems <- character()
problem <- function(...) problems <<- c(problems, paste0(...))

for (page in pages) {
  name <- sub("[.]html$", "", gsub("/", "_", page))
  dumped <- file.path(out, paste0(name, ".dom.html"))
  shot_file <- file.path(out, paste0(name, ".png"))
  if (!file.exists(shot_file) || !isTRUE(file.size(dumped) > 0)) {
    problem(page, ": Chromium gave no screenshot or DOM (see ", name, ".log)")
    next
  }
  dom <- xml2::read_html(dumped)
  # the Bootstrap 5 stylesheet, shipped with the site
  sheets <- xml2::xml_attr(xml2::xml_find_all(dom, "//link[@rel='stylesheet']"), "href")
  bootstrap <- grep("bootstrap-5[^/]*/bootstrap(\\.min)?\\.css$", sheets, value = TRUE)
  if (!length(bootstrap)) {
    problem(page, ": no Bootstrap 5 stylesheet")
  } else if (grepl("^[a-z]+:", bootstrap[1]) ||
             !file.exists(file.path("docs", dirname(page), bootstrap[1]))) {
    problem(page, ": its Bootstrap 5 stylesheet ", bootstrap[1], " is not a file of the site")
  }
  text <- xml2::xml_text(xml2::xml_find_first(dom, "//main"))
  if (is.na(text) || nchar(gsub("\\s+", "", text)) < 200) problem(page, ": its main part is empty")
  # a styled page has more than one colour, and the navbar's own at the top
  shot <- png::readPNG(shot_file)[, , 1:3]
  colours <- unique(as.vector(round(shot[, , 1] * 255) * 65536 + round(shot[, , 2] * 255) * 256 +
                              round(shot[, , 3] * 255)))
  if (length(colours) < 10) problem(page, ": its screenshot has ", length(colours), " colours")
  if (all(shot[5, 5, ] == 1)) problem(page, ": its screenshot has no navbar colour (unstyled?)")
  # as a reader sees it, after the site's script ran: formulas rendered, and
  # the table of contents of a page that has one filled
  if (grepl("\\\\\\(|\\$\\$", text)) problem(page, ": shows a formula as TeX, not rendered")
  toc <- xml2::xml_find_first(dom, "//nav[@id='toc']")
  if (!is.na(toc) && length(xml2::xml_find_all(toc, ".//a")) < 3) {
    problem(page, ": its table of contents (\"On this page\") is empty")
  }
}
if (!length(xml2::xml_find_all(xml2::read_html(file.path(out, "reference_screen_secondary.dom.html")),
                               "//main//math"))) {
  problem("reference/screen_secondary.html: its formulas are not MathML")
}

# nothing that a page loads comes from outside the site: it reads offline
loads <- paste("//script[@src]/@src", "//link[@href][not(@rel='canonical' or @rel='alternate')]/@href",
               "//img[@src]/@src", "//iframe[@src]/@src", "//source[@src]/@src",
               "//video[@src]/@src", "//audio[@src]/@src", "//embed[@src]/@src", sep = " | ")
for (file in list.files("docs", pattern = "[.]html$", recursive = TRUE, full.names = TRUE)) {
  html <- xml2::read_html(file)
  outside <- grep("^([a-zA-Z][a-zA-Z0-9+.-]*:|//)", xml2::xml_text(xml2::xml_find_all(html, loads)),
                  value = TRUE)
  outside <- outside[!startsWith(outside, "data:")]
  for (o in unique(outside)) problem(file, ": loads ", o, " from outside the site")
}

# every topic of the reference index has examples that ran and show their
# output, the plot methods their plots
index <- xml2::read_html("docs/reference/index.html")
topics <- unique(grep("^[^/:#]+[.]html$", xml2::xml_attr(
  xml2::xml_find_all(index, "//main//a[@href]"), "href"), value = TRUE))
for (topic in topics) {
  html <- xml2::read_html(file.path("docs/reference", topic))
  shows <- function(class) length(xml2::xml_find_all(html, sprintf(
    "//*[@id='ref-examples']/following::span[contains(@class, '%s')]", class))) > 0
  if (is.na(xml2::xml_find_first(html, "//*[@id='ref-examples']"))) {
    problem("reference/", topic, ": no examples")
  } else if (!shows("r-out") && !shows("r-plt")) {
    problem("reference/", topic, ": its examples show no output")
  } else if (grepl("^plot[.]", topic) && !shows("r-plt")) {
    problem("reference/", topic, ": its examples show no plot")
  }
}

# every relative link and source of the site names a file of it
for (file in list.files("docs", pattern = "[.]html$", recursive = TRUE, full.names = TRUE)) {
  html <- xml2::read_html(file)
  refs <- c(xml2::xml_attr(xml2::xml_find_all(html, "//*[@href]"), "href"),
            xml2::xml_attr(xml2::xml_find_all(html, "//*[@src]"), "src"))
  refs <- refs[!grepl("^([a-zA-Z][a-zA-Z0-9+.-]*:|#|//)", refs) & nzchar(refs)]
  targets <- sub("[?#].*$", "", refs)
  targets <- ifelse(grepl("/$", targets), paste0(targets, "index.html"), targets)
  missing <- unique(refs[!file.exists(file.path(dirname(file), utils::URLdecode(targets)))])
  for (m in missing) problem(file, ": links to ", m, ", which is not there")
}

if (length(problems)) {
  writeLines(problems)
  quit(status = 1)
}
cat(sprintf(paste("site checked: %d pages opened, the examples of %d topics show their output,",
                  "every relative link resolves\n"), length(pages), length(topics)))
EOF
