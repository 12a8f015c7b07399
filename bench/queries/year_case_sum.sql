SELECT EXTRACT(YEAR FROM l_shipdate) AS year,
       SUM(CASE WHEN l_shipmode = 'AIR' THEN 1 ELSE 0 END) AS air_lines,
       COUNT(*) AS lines
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY EXTRACT(YEAR FROM l_shipdate)
ORDER BY year
