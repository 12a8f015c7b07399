SELECT l_shipmode, l_shipinstruct, COUNT(*) AS lines, SUM(l_quantity) AS qty
FROM read_parquet('@DATA@/lineitem.parquet')
WHERE l_comment LIKE '%comment 42%'
GROUP BY l_shipmode, l_shipinstruct
ORDER BY l_shipmode, l_shipinstruct
