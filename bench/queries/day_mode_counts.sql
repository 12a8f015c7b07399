SELECT l_shipdate, l_shipmode, COUNT(*) AS lines, SUM(l_quantity) AS quantity
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_shipdate, l_shipmode
ORDER BY lines DESC, l_shipdate, l_shipmode
LIMIT 10
