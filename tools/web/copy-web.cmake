# cmake -DSRC=tools/web -DDST=<build>/web -P copy-web.cmake: copies the page and uPlot's dist
# files (only those that changed). Without node_modules the page is copied all the same and
# tells in the browser that the chart library is missing.
set(page index.html app.js chart.js decimate.js util.js style.css)
set(uplot ${SRC}/node_modules/uplot/dist/uPlot.iife.min.js ${SRC}/node_modules/uplot/dist/uPlot.min.css)
file(MAKE_DIRECTORY ${DST})
foreach(f ${page})
  file(COPY ${SRC}/${f} DESTINATION ${DST})
endforeach()
foreach(f ${uplot})
  if(EXISTS ${f})
    file(COPY ${f} DESTINATION ${DST})
  else()
    message(WARNING "${f} is missing: run scripts/install-deps.sh web (npm ci in tools/web), then build again")
  endif()
endforeach()
